#include "confirm/sweep_lanes.h"

#include <algorithm>

#include "platform/fatal.h"
#include "platform/texts.h"

namespace pairmend {

namespace {

constexpr unsigned MAX_LANES = std::max({MD5_LANES_PORTABLE, MD5_LANES_AVX2, MD5_LANES_AVX512,
                                         MD5_LANES_AVX512_WIDE});

// Where a batch's hashing of `chunk` begins: its first checkpoint, in the
// chunk it starts in, else the chunk's start.
uint64_t begin_in(const SweepBatch& batch, const PassChunk& chunk) {
  return std::max(batch.start, chunk.start);
}

// The file's MD5 chaining words at the checkpoint where `batch` starts,
// which lies in `chunk`.
const std::array<uint32_t, 4>& start_words(const SweepBatch& batch, const PassChunk& chunk,
                                           const FilePass& pass) {
  const size_t checkpoint = static_cast<size_t>((batch.start - chunk.start) / pass.layout().spacing);
  if (checkpoint >= chunk.checkpoints.size()) {
    fatal_stop(index_out_of_bounds_message(chunk.checkpoints.size(), checkpoint));
  }
  return chunk.checkpoints[checkpoint];
}

// The blocks of the file that `chunk` holds whole.
uint64_t whole_end(const PassChunk& chunk, uint64_t len) {
  return std::min(chunk.start + chunk.size, len / 64 * 64);
}

// Keeps the bytes of the file at each of the batch's candidates that
// `chunk` holds. A burst may reach into the next chunk, which keeps the
// rest; its bytes past the file's end stay 0, as for the last byte of a
// file of odd length, which has no byte after it.
void note_found(const SweepBatch& batch, const PassChunk& chunk, SweepLanes& state) {
  const uint64_t chunk_end = chunk.start + chunk.size;
  for (size_t i = 0; i < batch.candidates.size(); ++i) {
    const Burst& c = batch.candidates[i];
    if (c.offset >= chunk_end || c.offset + match_width(c.error) <= chunk.start) continue;
    std::array<uint8_t, 4>& found = state.found[batch.first + i];
    for (unsigned k = 0; k < match_width(c.error); ++k) {
      const uint64_t at = c.offset + k;
      if (at >= chunk.start && at < chunk_end) found[k] = chunk.bytes[at - chunk.start];
    }
  }
}

// The lanes of a batch whose words, at the file's end, are the target's.
std::vector<Match> matches_of(const SweepBatch& batch, const std::array<uint32_t, 4>& target,
                              const SweepLanes& state) {
  const unsigned lanes = batch.kernel->lanes;
  const uint32_t* words = state.words.data() + batch.words;
  std::vector<Match> matches;
  for (size_t lane = 0; lane < batch.candidates.size(); ++lane) {
    bool same = true;
    for (size_t k = 0; k < 4; ++k) same &= words[k * lanes + lane] == target[k];
    if (!same) continue;
    const Burst& c = batch.candidates[lane];
    Match m{c.offset, {}, state.found[batch.first + lane]};
    for (unsigned k = 0; k < 4; ++k) {
      m.corrected[k] = static_cast<uint8_t>(m.found[k] ^ (c.error >> (8 * k)));
    }
    matches.push_back(m);
  }
  return matches;
}

// A burst changes the word its offset lies in and, where it reaches past
// that word's end, the next one: the word after it, or the next block's
// first.
uint64_t change_block_of(const Burst& c) { return c.offset / 64; }
uint32_t change_word_of(const Burst& c) { return static_cast<uint32_t>(c.offset % 64 / 4); }
uint32_t change_xor_of(const Burst& c) { return c.error << (8 * (c.offset % 4)); }
// (A shift by 32 is undefined: an aligned burst lies in its one word.)
uint32_t change_xor_next_of(const Burst& c) {
  return c.offset % 4 == 0 ? 0 : c.error >> (32 - 8 * (c.offset % 4));
}

}  // namespace

std::vector<Match> hash_chunk(const SweepBatch& batch, const PassChunk& chunk, const FilePass& pass,
                              const std::array<uint32_t, 4>& target, SweepLanes& state,
                              WorkCounter* progress) {
  const uint64_t len = pass.length();
  const uint64_t begin = begin_in(batch, chunk);
  const unsigned lanes = batch.kernel->lanes;
  const std::span<const Burst> candidates = batch.candidates;

  // A batch narrower than the kernel repeats its last candidate in the
  // spare lanes, whose results are not read.
  std::array<uint64_t, MAX_LANES> change_block;
  std::array<uint32_t, MAX_LANES> change_word;
  std::array<uint32_t, MAX_LANES> change_xor;
  std::array<uint32_t, MAX_LANES> change_xor_next;
  bool two_words = false;
  for (unsigned lane = 0; lane < lanes; ++lane) {
    const Burst& c = candidates[std::min<size_t>(lane, candidates.size() - 1)];
    change_block[lane] = change_block_of(c);
    change_word[lane] = change_word_of(c);
    change_xor[lane] = change_xor_of(c);
    change_xor_next[lane] = change_xor_next_of(c);
    two_words |= change_xor_next[lane] != 0;
  }
  note_found(batch, chunk, state);

  uint32_t* words = state.words.data() + batch.words;
  Md5LaneBatch run{};
  run.body = chunk.bytes + (begin - chunk.start);
  run.body_blocks = (whole_end(chunk, len) - begin) / 64;
  run.tail = pass.tail().bytes.data();
  run.tail_blocks = chunk.last ? pass.tail().blocks : 0;
  run.first_block = begin / 64;
  if (!batch.resumed && batch.start >= chunk.start) {
    const std::array<uint32_t, 4>& start = start_words(batch, chunk, pass);
    std::copy(start.begin(), start.end(), run.start);
  } else {
    run.start_lanes = words;
  }
  run.change_block = change_block.data();
  run.change_word = change_word.data();
  run.change_xor = change_xor.data();
  // Left null where no lane changes a second word (every aligned pair):
  // the kernels' one-word loop is the faster.
  run.change_xor_next = two_words ? change_xor_next.data() : nullptr;
  run.out = words;
  batch.kernel->run(&run);
  count_work(progress, (std::min(chunk.start + chunk.size, len) - begin) * candidates.size());
  return chunk.last ? matches_of(batch, target, state) : std::vector<Match>{};
}

std::optional<std::vector<std::vector<Match>>> hash_on_device(
    LaneDevice& device, std::span<SweepBatch* const> group, const PassChunk& chunk,
    bool same_chunk, size_t resident, const FilePass& pass, const std::array<uint32_t, 4>& target,
    SweepLanes& state, WorkCounter* progress) {
  const uint64_t len = pass.length();
  std::vector<DeviceLane> lanes;
  size_t resident_lanes = 0;
  for (size_t g = 0; g < group.size(); ++g) {
    const SweepBatch* batch = group[g];
    if (g < resident) resident_lanes += batch->candidates.size();
    const uint32_t* words = state.words.data() + batch->words;
    const unsigned stride = batch->kernel->lanes;
    const bool starts_here = !batch->resumed && batch->start >= chunk.start;
    const std::array<uint32_t, 4>* start = starts_here ? &start_words(*batch, chunk, pass) : nullptr;
    for (size_t i = 0; i < batch->candidates.size(); ++i) {
      const Burst& c = batch->candidates[i];
      DeviceLane lane{};
      for (size_t k = 0; k < 4; ++k) lane.state[k] = start ? (*start)[k] : words[k * stride + i];
      lane.begin_block = begin_in(*batch, chunk) / 64;
      lane.change_block = change_block_of(c);
      lane.change_word = change_word_of(c);
      lane.change_xor = change_xor_of(c);
      lane.change_xor_next = change_xor_next_of(c);
      lanes.push_back(lane);
    }
  }
  DeviceRun run;
  run.same_piece = same_chunk;
  run.bytes = chunk.bytes;
  run.first_block = chunk.start / 64;
  run.blocks = (whole_end(chunk, len) - chunk.start) / 64;
  run.tail = pass.tail().bytes.data();
  run.tail_block = len / 64;
  run.tail_blocks = chunk.last ? pass.tail().blocks : 0;
  run.resident_lanes = resident_lanes;
  run.lanes = lanes;
  if (!device.run(run)) return std::nullopt;

  std::vector<std::vector<Match>> matches;
  size_t next = 0;
  for (const SweepBatch* batch : group) {
    uint32_t* words = state.words.data() + batch->words;
    const unsigned stride = batch->kernel->lanes;
    for (size_t i = 0; i < batch->candidates.size(); ++i, ++next) {
      for (size_t k = 0; k < 4; ++k) words[k * stride + i] = lanes[next].state[k];
    }
    note_found(*batch, chunk, state);
    count_work(progress, (std::min(chunk.start + chunk.size, len) - begin_in(*batch, chunk)) *
                             batch->candidates.size());
    matches.push_back(chunk.last ? matches_of(*batch, target, state) : std::vector<Match>{});
  }
  return matches;
}

}  // namespace pairmend
