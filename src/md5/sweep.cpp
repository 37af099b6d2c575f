#include "md5/sweep.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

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
  uint64_t next_chunk = 0;  // the next chunk it hashes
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
                                    const SweepWatch& watch) {
  const uint64_t len = pass.length();
  const uint64_t spacing = pass.layout().spacing;
  const uint64_t chunk_bytes = pass.layout().chunk_bytes;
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
    run.next_chunk = run.start / chunk_bytes;
    words += 4 * size_t{run.kernel->lanes};
    total += batch_cost(len, spacing, run.candidates);
    runs.push_back(run);
  }
  state.lanes.resize(words);
  state.ahead.resize(runs.size());
  if (progress) progress->set_total(total);
  const std::array<uint32_t, 4> target_words = digest_words(target);
  std::vector<std::vector<Match>> found(runs.size());

  // The workers take (batch, chunk) tasks as they come free, in the order
  // the batches became ready, so the batch furthest behind goes first. A
  // batch may run one chunk ahead of the slowest, so that no worker waits
  // at a chunk's end while another finishes its last batch (with 3
  // batches on 2 workers, a wait at every chunk would idle a quarter of
  // the time); a chunk goes back to the pass once every batch is past it.
  // Each step is a few operations, whatever the number of batches.
  std::mutex mutex;
  std::condition_variable advanced;
  std::deque<const PassChunk*> held;
  std::deque<size_t> pending;  // per held chunk: the batches yet to hash it
  uint64_t first_held = 0;     // the index of held.front()
  const size_t max_held = std::min<size_t>(2, pass.slots());
  std::deque<size_t> ready;    // batches whose next chunk is held
  std::vector<size_t> waiting; // batches whose next chunk is not held yet
  size_t begun = 0;            // runs[0, begun) have had their first chunk
  size_t finished = 0;         // batches past the last chunk
  bool fetching = false;       // a worker waits on the pass for the next chunk
  bool ended = false;          // the pass has no more
  bool releasing = false;
  bool paused = false;  // no task starts while the state is shown
  unsigned in_flight = 0;

  // With the lock held: hands back every chunk that all batches are past,
  // showing the state at its end where the watch wants it.
  const auto release_passed = [&](std::unique_lock<std::mutex>& lock) {
    if (releasing) return;
    releasing = true;
    while (!held.empty() && pending.front() == 0) {
      const PassChunk* chunk = held.front();
      state.position = chunk->start + chunk->size;
      state.file_md5 = chunk->md5_after;
      state.file_crc = chunk->crc_after;
      if (chunk->last) {
        for (auto& part : found) state.matches.insert(state.matches.end(), part.begin(), part.end());
      }
      if (watch.show && (!watch.wanted || watch.wanted())) {
        paused = true;
        advanced.wait(lock, [&] { return in_flight == 0; });
        for (size_t i = 0; i < runs.size(); ++i) {
          state.ahead[i] = i < begun && runs[i].next_chunk > first_held + 1;
        }
        watch.show(state);
        paused = false;
      }
      pass.release(chunk);
      held.pop_front();
      pending.pop_front();
      ++first_held;
    }
    releasing = false;
  };
  // With the lock held: the next chunk is held, for the batches under way
  // and those that begin in it.
  const auto hold = [&](const PassChunk* chunk) {
    const uint64_t index = first_held + held.size();
    held.push_back(chunk);
    while (begun < runs.size() && runs[begun].start / chunk_bytes <= index) ready.push_back(begun++);
    for (const size_t i : waiting) ready.push_back(i);
    waiting.clear();
    pending.push_back(begun - finished);
  };

  pool.run(pool.thread_count(), [&](size_t) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (!paused && !ready.empty()) {
        const size_t pick = ready.front();
        ready.pop_front();
        SweepBatch& b = runs[pick];
        ++in_flight;
        const PassChunk& chunk = *held[static_cast<size_t>(b.next_chunk - first_held)];
        lock.unlock();
        std::vector<Match> matches = hash_chunk(b, chunk, pass, target_words, state, progress);
        lock.lock();
        --in_flight;
        // Chunks before this one may have gone back meanwhile.
        --pending[static_cast<size_t>(b.next_chunk - first_held)];
        ++b.next_chunk;
        if (chunk.last) {
          found[pick] = std::move(matches);
          ++finished;
        } else if (b.next_chunk < first_held + held.size()) {
          ready.push_back(pick);
        } else {
          waiting.push_back(pick);
        }
        release_passed(lock);
        advanced.notify_all();
        continue;
      }
      if (!paused && !fetching && !ended && held.size() < max_held) {
        fetching = true;
        lock.unlock();
        const PassChunk* chunk = pass.next();
        lock.lock();
        fetching = false;
        if (chunk) {
          hold(chunk);
        } else {
          ended = true;
        }
        release_passed(lock);
        advanced.notify_all();
        continue;
      }
      // Nothing left to start: the end, or a pass that ended early.
      if (ended && in_flight == 0 && ready.empty()) break;
      advanced.wait(lock);
    }
    advanced.notify_all();
  });
  // The batches are consecutive runs of the candidates, in order, so their
  // matches joined in the batches' order are ascending.
  return std::move(state.matches);
}

}  // namespace pairmend
