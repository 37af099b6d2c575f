#include "md5/sweep.h"

#include <algorithm>

#include "platform/fatal.h"
#include "platform/texts.h"

namespace pairmend {

namespace {

constexpr unsigned MAX_LANES = std::max({MD5_LANES_PORTABLE, MD5_LANES_AVX2, MD5_LANES_AVX512,
                                         MD5_LANES_AVX512_WIDE});

// A batch as the sweep runs it.
struct SweepBatch {
  std::span<const Candidate> candidates;
  size_t first = 0;  // its first candidate's index
  const Md5LanesKernelEntry* kernel = nullptr;
  uint64_t start = 0;  // where its lanes begin: the checkpoint before its first candidate
  size_t words = 0;    // where its lanes' words sit in SweepState::lanes
};

// Hashes one batch over the part of `chunk` that is its to hash, from the
// checkpoint where it begins or from its lanes' words; in the last chunk
// also the tail, and then keeps the lanes that reach the target.
std::vector<Match> hash_chunk(const SweepBatch& batch, const PassChunk& chunk, const FilePass& pass,
                              const std::array<uint32_t, 4>& target, SweepState& state,
                              WorkCounter* progress) {
  const uint64_t len = pass.length();
  const uint64_t chunk_end = chunk.start + chunk.size;
  const uint64_t begin = std::max(batch.start, chunk.start);
  const uint64_t whole_end = std::min(chunk_end, len / 64 * 64);
  const unsigned lanes = batch.kernel->lanes;
  const std::span<const Candidate> candidates = batch.candidates;

  // A batch narrower than the kernel repeats its last candidate in the
  // spare lanes, whose results are not read.
  std::array<uint64_t, MAX_LANES> change_block;
  std::array<uint32_t, MAX_LANES> change_word;
  std::array<uint32_t, MAX_LANES> change_xor;
  for (unsigned lane = 0; lane < lanes; ++lane) {
    const Candidate& c = candidates[std::min<size_t>(lane, candidates.size() - 1)];
    change_block[lane] = c.offset / 64;
    change_word[lane] = static_cast<uint32_t>(c.offset % 64 / 4);
    change_xor[lane] = uint32_t{c.pattern} << (8 * (c.offset % 4));
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    const uint64_t o = candidates[i].offset;
    if (o >= chunk.start && o < chunk_end) {
      state.found[batch.first + i] = {chunk.bytes[o - chunk.start], chunk.bytes[o + 1 - chunk.start]};
    }
  }

  uint32_t* words = state.lanes.data() + batch.words;
  Md5LaneBatch run{};
  run.body = chunk.bytes + (begin - chunk.start);
  run.body_blocks = (whole_end - begin) / 64;
  run.tail = pass.tail().bytes.data();
  run.tail_blocks = chunk.last ? pass.tail().blocks : 0;
  run.first_block = begin / 64;
  if (batch.start >= chunk.start) {
    const size_t checkpoint = static_cast<size_t>((batch.start - chunk.start) / pass.layout().spacing);
    if (checkpoint >= chunk.checkpoints.size()) {
      fatal_stop(index_out_of_bounds_message(chunk.checkpoints.size(), checkpoint));
    }
    std::copy(chunk.checkpoints[checkpoint].begin(), chunk.checkpoints[checkpoint].end(), run.start);
  } else {
    run.start_lanes = words;
  }
  run.change_block = change_block.data();
  run.change_word = change_word.data();
  run.change_xor = change_xor.data();
  run.out = words;
  batch.kernel->run(&run);
  count_work(progress, (std::min(chunk_end, len) - begin) * candidates.size());

  std::vector<Match> matches;
  if (!chunk.last) return matches;
  for (size_t lane = 0; lane < candidates.size(); ++lane) {
    bool same = true;
    for (size_t k = 0; k < 4; ++k) same &= words[k * lanes + lane] == target[k];
    if (!same) continue;
    const Candidate& c = candidates[lane];
    const std::array<uint8_t, 2> found = state.found[batch.first + lane];
    matches.push_back({c.offset,
                       {static_cast<uint8_t>(found[0] ^ (c.pattern & 0xFF)),
                        static_cast<uint8_t>(found[1] ^ (c.pattern >> 8))},
                       found});
  }
  return matches;
}

}  // namespace

void check_candidates(uint64_t len, std::span<const Candidate> candidates) {
  uint64_t previous = 0;
  for (const Candidate& c : candidates) {
    const uint64_t o = c.offset;
    if (o >= len) fatal_stop(index_out_of_bounds_message(len, o));
    if (o + 1 >= len) fatal_stop(index_out_of_bounds_message(len, o + 1));
    if (previous > o) fatal_stop(slice_order_message(previous, o));
    previous = o;
  }
}

std::vector<Match> sweep_candidates(FilePass& pass, std::span<const Candidate> candidates,
                                    std::span<const CandidateBatch> batches,
                                    const Md5Digest& target, WorkerPool& pool,
                                    const SweepKernels& kernels, WorkCounter* progress,
                                    const std::function<void(const SweepState&)>& at_boundary) {
  const uint64_t len = pass.length();
  const uint64_t spacing = pass.layout().spacing;
  check_candidates(len, candidates);

  SweepState state;
  state.found.resize(candidates.size());
  std::vector<SweepBatch> runs;
  uint64_t total = 0;
  size_t words = 0;
  for (const CandidateBatch& b : batches) {
    SweepBatch run;
    run.candidates = candidates.subspan(b.first, b.count);
    for (const Candidate& c : run.candidates) {
      if (c.offset + 2 > len) fatal_stop(range_start_message(c.offset + 2, len));
    }
    run.first = b.first;
    run.kernel = b.narrow ? kernels.narrow : kernels.wide;
    run.start = run.candidates.front().offset / spacing * spacing;
    run.words = words;
    words += 4 * size_t{run.kernel->lanes};
    total += batch_cost(len, spacing, run.candidates);
    runs.push_back(run);
  }
  // Ascending by where they begin, so that those under way are a prefix.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const SweepBatch& a, const SweepBatch& b) { return a.start < b.start; });
  state.lanes.resize(words);
  if (progress) progress->set_total(total);
  const std::array<uint32_t, 4> target_words = digest_words(target);

  while (const PassChunk* chunk = pass.next()) {
    const uint64_t chunk_end = chunk->start + chunk->size;
    const size_t under_way = static_cast<size_t>(
        std::partition_point(runs.begin(), runs.end(),
                             [&](const SweepBatch& b) { return b.start < chunk_end; }) -
        runs.begin());
    // The widest first, so that the workers finish the chunk together.
    std::vector<size_t> order(under_way);
    for (size_t i = 0; i < under_way; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return runs[a].kernel->lanes > runs[b].kernel->lanes;
    });
    std::vector<std::vector<Match>> found(under_way);
    pool.run(under_way, [&](size_t i) {
      found[order[i]] = hash_chunk(runs[order[i]], *chunk, pass, target_words, state, progress);
    });
    state.position = std::min(chunk_end, len);
    state.file_md5 = chunk->md5_after;
    state.file_crc = chunk->crc_after;
    for (auto& part : found) state.matches.insert(state.matches.end(), part.begin(), part.end());
    if (at_boundary) at_boundary(state);
    pass.release(chunk);
  }
  // The batches are consecutive runs of the candidates, in order, so their
  // matches joined in the batches' order are ascending.
  return std::move(state.matches);
}

}  // namespace pairmend
