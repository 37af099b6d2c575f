#include "md5/sweep.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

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

// Keeps the two bytes at each of the batch's candidates that `chunk` holds.
void note_found(const SweepBatch& batch, const PassChunk& chunk, SweepState& state) {
  const uint64_t chunk_end = chunk.start + chunk.size;
  for (size_t i = 0; i < batch.candidates.size(); ++i) {
    const uint64_t o = batch.candidates[i].offset;
    if (o >= chunk.start && o < chunk_end) {
      state.found[batch.first + i] = {chunk.bytes[o - chunk.start], chunk.bytes[o + 1 - chunk.start]};
    }
  }
}

// The lanes of a batch whose words, at the file's end, are the target's.
std::vector<Match> matches_of(const SweepBatch& batch, const std::array<uint32_t, 4>& target,
                              const SweepState& state) {
  const unsigned lanes = batch.kernel->lanes;
  const uint32_t* words = state.lanes.data() + batch.words;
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

// Hashes one batch over the part of `chunk` that is its to hash, from the
// checkpoint where it begins or from its lanes' words; in the last chunk
// also the tail, and then keeps the lanes that reach the target.
std::vector<Match> hash_chunk(const SweepBatch& batch, const PassChunk& chunk, const FilePass& pass,
                              const std::array<uint32_t, 4>& target, SweepState& state,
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

  uint32_t* words = state.lanes.data() + batch.words;
  Md5LaneBatch run{};
  run.body = chunk.bytes + (begin - chunk.start);
  run.body_blocks = (whole_end(chunk, len) - begin) / 64;
  run.tail = pass.tail().bytes.data();
  run.tail_blocks = chunk.last ? pass.tail().blocks : 0;
  run.first_block = begin / 64;
  if (batch.start >= chunk.start) {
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

// Hashes a group of batches over `chunk` on `device`, as hash_chunk does
// each on the processor; the matches per batch of the group. Nothing of
// the state changes where the device faults: then none.
std::optional<std::vector<std::vector<Match>>> hash_on_device(
    LaneDevice& device, std::span<SweepBatch* const> group, const PassChunk& chunk,
    bool same_chunk, const FilePass& pass, const std::array<uint32_t, 4>& target,
    SweepState& state, WorkCounter* progress) {
  const uint64_t len = pass.length();
  std::vector<DeviceLane> lanes;
  for (const SweepBatch* batch : group) {
    const uint32_t* words = state.lanes.data() + batch->words;
    const unsigned stride = batch->kernel->lanes;
    const bool starts_here = batch->start >= chunk.start;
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
    uint32_t* words = state.lanes.data() + batch->words;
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
  uint64_t ready_lanes = 0;    // the candidates of the batches in `ready`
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
    while (begun < runs.size() && runs[begun].start / chunk_bytes <= index) {
      ready_lanes += runs[begun].candidates.size();
      ready.push_back(begun++);
    }
    for (const size_t i : waiting) {
      ready_lanes += runs[i].candidates.size();
      ready.push_back(i);
    }
    waiting.clear();
    pending.push_back(begun - finished);
  };

  // Devices and the processor's workers. Rates are lane-bytes per second,
  // as measured so far: each device's over its last runs, a core's over
  // its last batch.
  std::vector<double> device_rates;
  for (LaneDevice* device : kernels.devices) device_rates.push_back(device->rate());
  size_t devices_alive = kernels.devices.size();
  // The chunk each device was last sent, which it still holds.
  std::vector<uint64_t> device_chunks(kernels.devices.size(), UINT64_MAX);
  double core_rate = 0;
  const auto devices_rate = [&] {
    double sum = 0;
    for (const double r : device_rates) sum += r;
    return sum;
  };
  // With the lock held: whether a worker of the processor takes `batch`.
  const auto cpu_takes = [&](const SweepBatch& batch) {
    if (devices_alive == 0) return true;
    if (!kernels.cpu_lanes) return false;
    const double rate = devices_rate();
    if (core_rate <= 0 || rate <= 0) return true;
    return double(ready_lanes) / rate > double(batch.candidates.size()) / core_rate;
  };
  // With the lock held: whether device `d` takes `batch`. Beside the
  // processor's workers, a device too slow to hash a batch in
  // DEVICE_BATCH_SECONDS takes none: it would hold a chunk, and every
  // batch behind it, for longer than the cores take for all of them.
  const auto device_takes = [&](size_t d, const SweepBatch& batch) {
    if (!kernels.cpu_lanes || device_rates[d] <= 0) return true;
    const double cost = double(batch.candidates.size()) * double(chunk_bytes);
    return cost / device_rates[d] <= DEVICE_BATCH_SECONDS;
  };
  // With the lock held: a batch has hashed its chunk.
  const auto hashed = [&](size_t pick, bool last, std::vector<Match>&& matches) {
    SweepBatch& b = runs[pick];
    // Chunks before this one may have gone back meanwhile.
    --pending[static_cast<size_t>(b.next_chunk - first_held)];
    ++b.next_chunk;
    if (last) {
      found[pick] = std::move(matches);
      ++finished;
    } else if (b.next_chunk < first_held + held.size()) {
      ready.push_back(pick);
      ready_lanes += b.candidates.size();
    } else {
      waiting.push_back(pick);
    }
  };

  // The loop of a worker of the processor (`device` none) or of a device's
  // thread.
  const auto work = [&](std::optional<size_t> device) {
    std::unique_lock lock(mutex);
    for (;;) {
      const bool alive = device && kernels.devices[*device] != nullptr && device_rates[*device] >= 0;
      if (!paused && !ready.empty() && alive && device_takes(*device, runs[ready.front()])) {
        // The batches of the first one's chunk, as many as the device
        // hashes in about DEVICE_GROUP_SECONDS.
        const uint64_t chunk_index = runs[ready.front()].next_chunk;
        const double budget = device_rates[*device] * DEVICE_GROUP_SECONDS;
        std::vector<size_t> picks;
        std::deque<size_t> rest;
        double work_taken = 0;
        for (const size_t i : ready) {
          const double cost = double(runs[i].candidates.size()) * double(chunk_bytes);
          if (runs[i].next_chunk == chunk_index && (picks.empty() || work_taken + cost <= budget)) {
            picks.push_back(i);
            work_taken += cost;
            ready_lanes -= runs[i].candidates.size();
          } else {
            rest.push_back(i);
          }
        }
        ready.swap(rest);
        ++in_flight;
        std::vector<SweepBatch*> group;
        for (const size_t i : picks) group.push_back(&runs[i]);
        const PassChunk& chunk = *held[static_cast<size_t>(chunk_index - first_held)];
        const bool same_chunk = device_chunks[*device] == chunk_index;
        device_chunks[*device] = chunk_index;
        lock.unlock();
        std::optional<std::vector<std::vector<Match>>> matches =
            hash_on_device(*kernels.devices[*device], group, chunk, same_chunk, pass,
                           target_words, state, progress);
        const double rate = kernels.devices[*device]->rate();
        lock.lock();
        --in_flight;
        if (matches) {
          device_rates[*device] = rate;
          for (size_t g = 0; g < picks.size(); ++g) hashed(picks[g], chunk.last, std::move((*matches)[g]));
        } else {
          // The device's batches go back as they were, first in line.
          device_rates[*device] = -1;
          --devices_alive;
          for (auto i = picks.rbegin(); i != picks.rend(); ++i) {
            ready.push_front(*i);
            ready_lanes += runs[*i].candidates.size();
          }
        }
        release_passed(lock);
        advanced.notify_all();
        continue;
      }
      if (!paused && !ready.empty() && !device && cpu_takes(runs[ready.front()])) {
        const size_t pick = ready.front();
        ready.pop_front();
        SweepBatch& b = runs[pick];
        ready_lanes -= b.candidates.size();
        ++in_flight;
        const PassChunk& chunk = *held[static_cast<size_t>(b.next_chunk - first_held)];
        lock.unlock();
        const auto started = std::chrono::steady_clock::now();
        std::vector<Match> matches = hash_chunk(b, chunk, pass, target_words, state, progress);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        lock.lock();
        --in_flight;
        if (seconds > 0) {
          const double measured = double(b.candidates.size()) * double(chunk.size) / seconds;
          core_rate = core_rate > 0 ? 0.75 * core_rate + 0.25 * measured : measured;
        }
        hashed(pick, chunk.last, std::move(matches));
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
      // A device that faulted leaves the work to the others.
      if (device && !alive) break;
      advanced.wait(lock);
    }
    advanced.notify_all();
  };
  std::vector<std::thread> device_threads;
  for (size_t d = 0; d < kernels.devices.size(); ++d) device_threads.emplace_back(work, d);
  pool.run(pool.thread_count(), [&](size_t) { work(std::nullopt); });
  for (std::thread& t : device_threads) t.join();
  // The batches are consecutive runs of the candidates, in order, so their
  // matches joined in the batches' order are ascending.
  return std::move(state.matches);
}

}  // namespace pairmend
