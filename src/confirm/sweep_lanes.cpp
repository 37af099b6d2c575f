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

// Keeps the two bytes at each of the batch's candidates that `chunk` holds:
// both lie in it (offsets and chunks' sizes are even), but for the last
// byte of a file of odd length, which has no byte after it (0 stands for
// it).
void note_found(const SweepBatch& batch, const PassChunk& chunk, SweepLanes& state) {
  const uint64_t chunk_end = chunk.start + chunk.size;
  for (size_t i = 0; i < batch.candidates.size(); ++i) {
    const uint64_t o = batch.candidates[i].offset;
    if (o >= chunk.start && o < chunk_end) {
      const uint8_t after = o + 1 < chunk_end ? chunk.bytes[o + 1 - chunk.start] : 0;
      state.found[batch.first + i] = {chunk.bytes[o - chunk.start], after};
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
    const Candidate& c = batch.candidates[lane];
    const std::array<uint8_t, 2> found = state.found[batch.first + lane];
    matches.push_back({c.offset,
                       {static_cast<uint8_t>(found[0] ^ (c.pattern & 0xFF)),
                        static_cast<uint8_t>(found[1] ^ (c.pattern >> 8))},
                       found});
  }
  return matches;
}

uint64_t change_block_of(const Candidate& c) { return c.offset / 64; }
uint32_t change_word_of(const Candidate& c) { return static_cast<uint32_t>(c.offset % 64 / 4); }
uint32_t change_xor_of(const Candidate& c) { return uint32_t{c.pattern} << (8 * (c.offset % 4)); }

}  // namespace

std::vector<Match> hash_chunk(const SweepBatch& batch, const PassChunk& chunk, const FilePass& pass,
                              const std::array<uint32_t, 4>& target, SweepLanes& state,
                              WorkCounter* progress) {
  const uint64_t len = pass.length();
  const uint64_t begin = begin_in(batch, chunk);
  const unsigned lanes = batch.kernel->lanes;
  const std::span<const Candidate> candidates = batch.candidates;

  // A batch narrower than the kernel repeats its last candidate in the
  // spare lanes, whose results are not read.
  std::array<uint64_t, MAX_LANES> change_block;
  std::array<uint32_t, MAX_LANES> change_word;
  std::array<uint32_t, MAX_LANES> change_xor;
  for (unsigned lane = 0; lane < lanes; ++lane) {
    const Candidate& c = candidates[std::min<size_t>(lane, candidates.size() - 1)];
    change_block[lane] = change_block_of(c);
    change_word[lane] = change_word_of(c);
    change_xor[lane] = change_xor_of(c);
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
  run.out = words;
  batch.kernel->run(&run);
  count_work(progress, (std::min(chunk.start + chunk.size, len) - begin) * candidates.size());
  return chunk.last ? matches_of(batch, target, state) : std::vector<Match>{};
}

std::optional<std::vector<std::vector<Match>>> hash_on_device(
    LaneDevice& device, std::span<SweepBatch* const> group, const PassChunk& chunk,
    bool same_chunk, const FilePass& pass, const std::array<uint32_t, 4>& target,
    SweepLanes& state, WorkCounter* progress) {
  const uint64_t len = pass.length();
  std::vector<DeviceLane> lanes;
  for (const SweepBatch* batch : group) {
    const uint32_t* words = state.words.data() + batch->words;
    const unsigned stride = batch->kernel->lanes;
    const bool starts_here = !batch->resumed && batch->start >= chunk.start;
    const std::array<uint32_t, 4>* start = starts_here ? &start_words(*batch, chunk, pass) : nullptr;
    for (size_t i = 0; i < batch->candidates.size(); ++i) {
      const Candidate& c = batch->candidates[i];
      DeviceLane lane{};
      for (size_t k = 0; k < 4; ++k) lane.state[k] = start ? (*start)[k] : words[k * stride + i];
      lane.begin_block = begin_in(*batch, chunk) / 64;
      lane.change_block = change_block_of(c);
      lane.change_word = change_word_of(c);
      lane.change_xor = change_xor_of(c);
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
