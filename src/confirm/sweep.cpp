#include "confirm/sweep.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fatal.h"
#include "platform/test_hold.h"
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
  // Where its lanes begin: the checkpoint before its first candidate, or
  // the point where a saved state left them.
  uint64_t start = 0;
  bool resumed = false;     // its lanes start from their saved words
  size_t words = 0;         // where its lanes' words sit in Lanes::words
  uint64_t next_chunk = 0;  // the next chunk it hashes
};

// The lanes of every batch, 4 words a lane in the layout the kernels write
// (word k of lane i at k * lanes + i), batch after batch; and the two
// bytes of the file at each candidate's offset, once the sweep is past it.
struct Lanes {
  std::vector<uint32_t> words;
  std::vector<std::array<uint8_t, 2>> found;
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
void note_found(const SweepBatch& batch, const PassChunk& chunk, Lanes& state) {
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
                              const Lanes& state) {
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

// Hashes one batch over the part of `chunk` that is its to hash, from the
// checkpoint where it begins or from its lanes' words; in the last chunk
// also the tail, and then keeps the lanes that reach the target.
std::vector<Match> hash_chunk(const SweepBatch& batch, const PassChunk& chunk, const FilePass& pass,
                              const std::array<uint32_t, 4>& target, Lanes& state,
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

// Hashes a group of batches over `chunk` on `device`, as hash_chunk does
// each on the processor; the matches per batch of the group. Nothing of
// the state changes where the device faults: then none.
std::optional<std::vector<std::vector<Match>>> hash_on_device(
    LaneDevice& device, std::span<SweepBatch* const> group, const PassChunk& chunk,
    bool same_chunk, const FilePass& pass, const std::array<uint32_t, 4>& target,
    Lanes& state, WorkCounter* progress) {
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

// Loads a resumed batch's lanes: each saved candidate's words, and for
// the others, whose changes lie past the point, the file's own MD5 there.
void load_lanes(const SweepBatch& batch, const SweepState& resume, Lanes& state) {
  const auto point = std::find_if(resume.points.begin(), resume.points.end(),
                                  [&](const SweepPoint& p) { return p.position == batch.start; });
  check(point != resume.points.end(), RESUME_POINT_MESSAGE);
  const unsigned stride = batch.kernel->lanes;
  uint32_t* words = state.words.data() + batch.words;
  for (size_t i = 0; i < batch.candidates.size(); ++i) {
    for (size_t k = 0; k < 4; ++k) words[k * stride + i] = point->file_md5[k];
  }
  const uint64_t first = batch.first;
  const auto lane = std::lower_bound(
      resume.lanes.begin(), resume.lanes.end(), first,
      [](const SavedLane& l, uint64_t candidate) { return l.candidate < candidate; });
  for (auto l = lane; l != resume.lanes.end() && l->candidate < first + batch.candidates.size();
       ++l) {
    const size_t i = static_cast<size_t>(l->candidate - first);
    for (size_t k = 0; k < 4; ++k) words[k * stride + i] = l->words[k];
    state.found[static_cast<size_t>(l->candidate)] = l->found;
  }
}

// The state at `point`: the batches that passed it with their words
// there, and those not begun with the saved words they start from.
SweepState state_at(const SweepPoint& point, std::span<const SweepBatch> runs,
                    std::span<const uint64_t> saved_at, std::span<const uint32_t> saved_words,
                    std::span<const std::array<uint8_t, 2>> found, const SweepState* resume) {
  SweepState state;
  state.points.push_back(point);
  for (size_t r = 0; r < runs.size(); ++r) {
    if (saved_at[r] > point.position) {
      const auto p = std::find_if(resume->points.begin(), resume->points.end(),
                                  [&](const SweepPoint& q) { return q.position == saved_at[r]; });
      if (std::none_of(state.points.begin(), state.points.end(),
                       [&](const SweepPoint& q) { return q.position == p->position; })) {
        state.points.push_back(*p);
      }
    }
  }
  std::sort(state.points.begin(), state.points.end(),
            [](const SweepPoint& a, const SweepPoint& b) { return a.position < b.position; });
  for (size_t r = 0; r < runs.size(); ++r) {
    if (saved_at[r] == 0) continue;
    const auto p = std::find_if(state.points.begin(), state.points.end(),
                                [&](const SweepPoint& q) { return q.position == saved_at[r]; });
    const uint32_t point_index = static_cast<uint32_t>(p - state.points.begin());
    const SweepBatch& batch = runs[r];
    const unsigned stride = batch.kernel->lanes;
    for (size_t i = 0; i < batch.candidates.size(); ++i) {
      if (batch.candidates[i].offset >= saved_at[r]) continue;
      SavedLane lane;
      lane.candidate = batch.first + i;
      lane.point = point_index;
      for (size_t k = 0; k < 4; ++k) lane.words[k] = saved_words[batch.words + k * stride + i];
      lane.found = found[batch.first + i];
      state.lanes.push_back(lane);
    }
  }
  std::sort(state.lanes.begin(), state.lanes.end(),
            [](const SavedLane& a, const SavedLane& b) { return a.candidate < b.candidate; });
  return state;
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
                                    const SweepWatch& watch, const SweepState* resume) {
  const uint64_t len = pass.length();
  const uint64_t spacing = pass.layout().spacing;
  const uint64_t chunk_bytes = pass.layout().chunk_bytes;
  check_candidates(len, candidates);
  const std::vector<uint64_t> resumed =
      resume ? resumed_positions(candidates.size(), *resume) : std::vector<uint64_t>{};

  Lanes state;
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
    const uint64_t saved_at = resumed.empty() ? 0 : resumed[b.first];
    run.start = batch_start(spacing, run.candidates.front(), saved_at);
    run.resumed = saved_at != 0;
    check(run.start >= pass.start(), RESUME_POINT_MESSAGE);
    run.words = words;
    run.next_chunk = run.start / chunk_bytes;
    words += 4 * size_t{run.kernel->lanes};
    total += (len - run.start) * run.candidates.size();
    runs.push_back(run);
  }
  // The batches begin as the pass reaches their starts, which a saved state
  // may leave out of the candidates' order.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const SweepBatch& a, const SweepBatch& b) { return a.start < b.start; });
  state.words.resize(words);
  // The words each batch's lanes had at the last boundary that every batch
  // under way had passed, and where that was (0 for a batch not begun
  // from a checkpoint); and, per chunk held, the words batches had at its
  // end, until every batch has passed it.
  std::vector<uint32_t> saved_words(words);
  std::vector<uint64_t> saved_at(runs.size(), 0);
  std::array<std::vector<uint32_t>, 2> boundary_words;
  if (watch.show) boundary_words = {saved_words, saved_words};
  if (resume) {
    for (size_t r = 0; r < runs.size(); ++r) {
      if (runs[r].resumed) load_lanes(runs[r], *resume, state);
    }
    for (size_t r = 0; r < runs.size(); ++r) saved_at[r] = runs[r].resumed ? runs[r].start : 0;
    saved_words = state.words;
  }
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
  std::deque<size_t> hashing;  // per held chunk: runs[0, this) hash it
  uint64_t first_held = pass.start() / chunk_bytes;  // the index of held.front()
  const size_t max_held = std::min<size_t>(2, pass.slots());
  std::deque<size_t> ready;    // batches whose next chunk is held
  uint64_t ready_lanes = 0;    // the candidates of the batches in `ready`
  std::vector<size_t> waiting; // batches whose next chunk is not held yet
  size_t begun = 0;            // runs[0, begun) have had their first chunk
  size_t finished = 0;         // batches past the last chunk
  bool fetching = false;       // a worker waits on the pass for the next chunk
  bool ended = false;          // the pass has no more
  unsigned in_flight = 0;

  // With the lock held: hands back every chunk that all batches are past,
  // and shows the state at its end where the watch wants it.
  const auto release_passed = [&] {
    while (!held.empty() && pending.front() == 0) {
      const PassChunk* chunk = held.front();
      if (watch.show && !chunk->last) {
        const SweepPoint point{chunk->start + chunk->size, chunk->md5_after, chunk->crc_after};
        const std::vector<uint32_t>& at_end = boundary_words[first_held % 2];
        for (size_t r = 0; r < hashing.front(); ++r) {
          const size_t from = runs[r].words;
          std::copy(at_end.begin() + from, at_end.begin() + from + 4 * runs[r].kernel->lanes,
                    saved_words.begin() + from);
          saved_at[r] = point.position;
        }
        if (!watch.wanted || watch.wanted()) {
          watch.show(state_at(point, runs, saved_at, saved_words, state.found, resume));
        }
      }
      // Every worker waits here while a test build holds the sweep.
      hold_at(HoldPoint::sweep, chunk->start + chunk->size);
      pass.release(chunk);
      held.pop_front();
      pending.pop_front();
      hashing.pop_front();
      ++first_held;
    }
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
    hashing.push_back(begun);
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
    if (watch.show && !last) {
      const size_t from = b.words;
      std::copy(state.words.begin() + from, state.words.begin() + from + 4 * b.kernel->lanes,
                boundary_words[b.next_chunk % 2].begin() + from);
    }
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
      if (!ready.empty() && alive && device_takes(*device, runs[ready.front()])) {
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
        release_passed();
        advanced.notify_all();
        continue;
      }
      if (!ready.empty() && !device && cpu_takes(runs[ready.front()])) {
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
        release_passed();
        advanced.notify_all();
        continue;
      }
      if (!fetching && !ended && held.size() < max_held) {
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
        release_passed();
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
  std::vector<Match> matches;
  for (auto& part : found) matches.insert(matches.end(), part.begin(), part.end());
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.offset < b.offset; });
  return matches;
}

std::vector<Match> confirm_matches_again(FilePass& pass, std::span<const Match> matches,
                                         const Md5Digest& target, WorkerPool& pool,
                                         const SweepKernels& kernels) {
  // Each match names its candidate: the pattern is what turns the bytes
  // found into the corrected ones.
  std::vector<Candidate> again;
  for (const Match& m : matches) {
    again.push_back({m.offset, static_cast<uint16_t>((m.found[0] ^ m.corrected[0]) |
                                                     (m.found[1] ^ m.corrected[1]) << 8)});
  }
  const SweepKernels processor{kernels.wide, kernels.narrow, {}, true};
  const unsigned lanes = processor.narrow->lanes;
  const auto batches = plan_batches(pass.length(), pass.layout().spacing, again, lanes, lanes,
                                    pool.thread_count());
  return sweep_candidates(pass, again, batches, target, pool, processor);
}

}  // namespace pairmend
