/*
 * Drives the hashing of all batches over the file's chunks with one loop, work, run by every pool
 * worker and device thread under a single mutex. fetch_chunk reads a chunk and hold_chunk queues
 * the batches that can hash it, for the workers or for a device. run_on_cpu and run_on_device hash
 * with the lock released, then hashed moves each batch on to its next chunk or to the waiting
 * list. release_passed hands chunks back from the front, which makes room for the next read. Each
 * such step ends by waking the sleepers, as their conditions may have changed.
 */
#include "confirm/sweep_schedule.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "confirm/lanes_rate.h"
#include "confirm/participant_costs.h"
#include "platform/test_hold.h"

namespace pairmend {

namespace {

std::vector<LaneCost> device_costs(std::span<LaneDevice* const> devices) {
  std::vector<LaneCost> costs;
  // A null device still gets an entry, so that index d means the same device here as in
  // kernels.devices.
  for (const LaneDevice* device : devices) costs.push_back(device ? device_cost(*device) : LaneCost{});
  return costs;
}

// The timing of a core's rate before the first chunk is shared out among
// the workers and the devices: short beside any sweep that devices take
// part in.
constexpr double CORE_TIMING_SECONDS = 0.01;

}  // namespace

SweepSchedule::SweepSchedule(FilePass& pass, std::span<SweepBatch> runs, SweepLanes& lanes,
                             const Md5Digest& target, const SweepKernels& kernels,
                             WorkCounter* progress, SweepBoundaries& boundaries)
    : pass_(pass),
      runs_(runs),
      lanes_(lanes),
      target_words_(digest_words(target)),
      kernels_(kernels),
      progress_(progress),
      boundaries_(boundaries),
      chunk_bytes_(pass.layout().chunk_bytes),
      max_held_(std::min<size_t>(2, pass.slots())),
      found_(runs.size()),
      first_held_(pass.start() / chunk_bytes_),
      shares_(device_costs(kernels.devices), {}, kernels.cpu_lanes, runs.size()),
      device_ready_(kernels.devices.size()),
      device_out_(kernels.devices.size(), false),
      device_chunks_(kernels.devices.size(), UINT64_MAX),
      device_last_(kernels.devices.size()) {
  for (size_t d = 0; d < kernels.devices.size(); ++d) {
    if (kernels.devices[d] == nullptr) shares_.out(d);
    device_out_[d] = kernels.devices[d] == nullptr;
  }
}

void SweepSchedule::run(WorkerPool& pool) {
  workers_ = std::max(1u, pool.thread_count());
  // The first chunk is shared out before any core has hashed a batch.
  if (!kernels_.devices.empty() && kernels_.cpu_lanes) {
    const Md5LanesKernelEntry& kernel = *kernels_.wide;
    // lanes_rate times the whole pool, so its result is divided by the workers to give one core's
    // rate.
    core_rate_ = lanes_rate(kernel, pool, CORE_TIMING_SECONDS, UINT64_MAX) / workers_;
    shares_.set_processor_cost(processor_cost(core_rate_, kernels_.wide->lanes, workers_));
  }
  std::vector<std::thread> device_threads;
  for (size_t d = 0; d < kernels_.devices.size(); ++d) {
    device_threads.emplace_back([this, d] { work(d); });
  }
  // Device threads are started first because this call keeps the pool busy until the sweep ends.
  pool.run(pool.thread_count(), [&](size_t) { work(std::nullopt); });
  for (std::thread& t : device_threads) t.join();
}

std::vector<Match> SweepSchedule::matches() const {
  std::vector<Match> matches;
  for (const auto& part : found_) matches.insert(matches.end(), part.begin(), part.end());
  // The parts were joined in batch order, and a stable sort keeps that order between equal
  // offsets.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.offset < b.offset; });
  return matches;
}

void SweepSchedule::work(std::optional<size_t> device) {
  Lock lock(mutex_);
  for (;;) {
    if (device) {
      if (const std::optional<uint64_t> chunk = device_chunk(*device)) {
        run_on_device(*device, *chunk, lock);
        continue;
      }
    } else if (!ready_.empty()) {
      run_on_cpu(lock);
      continue;
    }
    // A device's thread may read a chunk too, even one whose device is out, before it gets to the
    // test that ends it.
    if (may_fetch()) {
      fetch_chunk(lock);
      continue;
    }
    // Nothing left to start: the end, or a pass that ended early.
    if (done()) break;
    // A device that faulted leaves the work to the others.
    if (device && device_out_[*device]) break;
    // The wait needs no condition of its own: whatever woke the thread, the loop tests everything
    // again under the lock.
    advanced_.wait(lock);
  }
  advanced_.notify_all();
}

void SweepSchedule::run_on_device(size_t d, uint64_t chunk_index, Lock& lock) {
  std::vector<size_t> picks;
  std::deque<size_t> rest;
  for (const size_t i : device_ready_[d]) {
    if (runs_[i].next_chunk == chunk_index) {
      picks.push_back(i);
    } else {
      rest.push_back(i);
    }
  }
  device_ready_[d].swap(rest);
  // Sorted picks let the run be compared with the device's last one, position by position, to find
  // what is still resident.
  std::sort(picks.begin(), picks.end());
  // One run counts once here, however many batches it has; done only asks whether the count is
  // zero.
  ++in_flight_;
  std::vector<SweepBatch*> group;
  uint64_t lanes = 0;
  for (const size_t i : picks) {
    group.push_back(&runs_[i]);
    lanes += runs_[i].candidates.size();
  }
  // The reference outlives the unlock below: the picks still count in the chunk's pending_, so
  // release_passed cannot hand it back.
  const PassChunk& chunk = held_chunk(chunk_index);
  const bool same_chunk = device_chunks_[d] == chunk_index;
  // The batches it hashed over the chunk before, first in this run as in
  // that one, still hold their lanes on the device: only their own
  // participant hashes them.
  size_t resident = 0;
  // If the last run was batches 0, 1, 4 and this one is 0, 1, 3, 4, two are resident. Before a
  // device's first run its chunk is UINT64_MAX, which wraps to 0 here and so matches chunk 0, but
  // device_last_ is empty and resident stays 0.
  if (device_chunks_[d] + 1 == chunk_index) {
    const std::vector<size_t>& last = device_last_[d];
    while (resident < picks.size() && resident < last.size() && picks[resident] == last[resident]) {
      ++resident;
    }
  }
  device_chunks_[d] = chunk_index;
  LaneDevice& device = *kernels_.devices[d];
  lock.unlock();
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::vector<std::vector<Match>>> matches = hash_on_device(
      device, group, chunk, same_chunk, resident, pass_, target_words_, lanes_, progress_);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  lock.lock();
  --in_flight_;
  if (matches) {
    // Blocks of 64 bytes are rounded up: a chunk of 100 bytes counts as 2.
    shares_.observed(d, lanes, (chunk.size + 63) / 64, seconds);
    device_last_[d] = picks;
    for (size_t g = 0; g < picks.size(); ++g) hashed(picks[g], chunk.last, std::move((*matches)[g]));
  } else {
    // hashed is not called for these, so next_chunk and pending_ still say that the chunk is to be
    // hashed.
    give_back(d, picks);
  }
  release_passed();
  advanced_.notify_all();
}

void SweepSchedule::run_on_cpu(Lock& lock) {
  const size_t pick = ready_.front();
  ready_.pop_front();
  SweepBatch& b = runs_[pick];
  // Counted before the lock goes, so that done does not see empty queues and end the sweep while
  // this batch may still become ready again.
  ++in_flight_;
  const PassChunk& chunk = held_chunk(b.next_chunk);
  lock.unlock();
  const auto started = std::chrono::steady_clock::now();
  std::vector<Match> matches = hash_chunk(b, chunk, pass_, target_words_, lanes_, progress_);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  lock.lock();
  --in_flight_;
  note_core_rate(b, chunk, seconds);
  hashed(pick, chunk.last, std::move(matches));
  release_passed();
  advanced_.notify_all();
}

void SweepSchedule::fetch_chunk(Lock& lock) {
  // Keeps a second thread from calling next at the same time. Another thread may still release a
  // chunk meanwhile, since next runs without the lock.
  fetching_ = true;
  lock.unlock();
  const PassChunk* chunk = pass_.next();
  lock.lock();
  fetching_ = false;
  if (chunk) {
    hold_chunk(chunk);
  } else {
    ended_ = true;
  }
  // A chunk that no batch has to hash is pending for nobody, so it must be handed back here.
  release_passed();
  advanced_.notify_all();
}

std::optional<uint64_t> SweepSchedule::device_chunk(size_t d) const {
  if (device_out_[d] || device_ready_[d].empty()) return std::nullopt;
  uint64_t chunk = UINT64_MAX;
  for (const size_t i : device_ready_[d]) chunk = std::min(chunk, runs_[i].next_chunk);
  // A batch of its own there that is still a chunk behind, with the
  // workers, comes first.
  for (size_t i = 0; i < begun_; ++i) {
    // If batch 5 is ready for chunk 7 while batch 2, also this device's at chunk 7, is still on
    // chunk 6, the device waits and then hashes both in one run.
    if (runs_[i].next_chunk < chunk && shares_.owner(i, chunk) == d) return std::nullopt;
  }
  return chunk;
}

bool SweepSchedule::may_fetch() const {
  return !fetching_ && !ended_ && held_.size() < max_held_;
}

bool SweepSchedule::done() const {
  // Batches in waiting_ are not asked about: once the pass has ended no chunk will come for them,
  // and counting them would keep the threads waiting forever.
  if (!ended_ || in_flight_ != 0 || !ready_.empty()) return false;
  for (size_t d = 0; d < device_ready_.size(); ++d) {
    if (!device_out_[d] && !device_ready_[d].empty()) return false;
  }
  return true;
}

void SweepSchedule::make_ready(size_t pick, bool first) {
  const size_t owner = shares_.owner(pick, runs_[pick].next_chunk);
  std::deque<size_t>& queue =
      owner == LaneShares::NONE || owner == shares_.processor() ? ready_ : device_ready_[owner];
  if (first) {
    queue.push_front(pick);
  } else {
    queue.push_back(pick);
  }
}

const PassChunk& SweepSchedule::held_chunk(uint64_t index) const {
  // The index must be that of a held chunk, which is not checked: with first_held_ at 5, index 6
  // is held_[1].
  return *held_[static_cast<size_t>(index - first_held_)];
}

void SweepSchedule::note_core_rate(const SweepBatch& batch, const PassChunk& chunk,
                                   double seconds) {
  if (seconds <= 0) return;
  const double measured = double(batch.candidates.size()) * double(chunk.size) / seconds;
  // A new measurement weighs a quarter: a rate of 100 followed by a measured 200 becomes 125.
  core_rate_ = core_rate_ > 0 ? 0.75 * core_rate_ + 0.25 * measured : measured;
  if (!kernels_.devices.empty()) shares_.set_processor_cost(processor_cost(core_rate_, kernels_.wide->lanes, workers_));
}

void SweepSchedule::hashed(size_t pick, bool last, std::vector<Match>&& matches) {
  SweepBatch& b = runs_[pick];
  // This and the pending_ count need the index of the chunk just hashed, so both come before
  // next_chunk is raised.
  boundaries_.hashed(b, b.next_chunk, last);
  // Chunks before this one may have gone back meanwhile.
  --pending_[static_cast<size_t>(b.next_chunk - first_held_)];
  ++b.next_chunk;
  if (last) {
    // Only the matches returned for the last chunk are kept.
    found_[pick] = std::move(matches);
    ++finished_;
  } else if (b.next_chunk < first_held_ + held_.size()) {
    make_ready(pick);
  } else {
    waiting_.push_back(pick);
  }
}

void SweepSchedule::give_back(size_t d, std::span<const size_t> picks) {
  device_out_[d] = true;
  // The device must be out of the shares before make_ready asks below who owns its batches now.
  shares_.out(d);
  std::deque<size_t> ready;
  ready.swap(device_ready_[d]);
  // Each goes to the front of its queue, so going backwards keeps their order: for 2 and 5, first
  // 5 and then 2 is pushed.
  for (auto i = picks.rbegin(); i != picks.rend(); ++i) make_ready(*i, true);
  for (const size_t i : ready) make_ready(i);
}

void SweepSchedule::hold_chunk(const PassChunk* chunk) {
  const uint64_t index = first_held_ + held_.size();
  held_.push_back(chunk);
  const size_t begun_before = begun_;
  while (begun_ < runs_.size() && runs_[begun_].start / chunk_bytes_ <= index) ++begun_;
  if (!kernels_.devices.empty()) {
    // Every batch begun is under way until the last chunk.
    std::vector<uint64_t> lanes(runs_.size(), 0);
    for (size_t i = 0; i < begun_; ++i) lanes[i] = runs_[i].candidates.size();
    // The plan for this chunk must be made before make_ready, which looks up each batch's owner in
    // it.
    shares_.plan(index, lanes, (chunk->size + 63) / 64);
  }
  for (size_t i = begun_before; i < begun_; ++i) make_ready(i);
  for (const size_t i : waiting_) make_ready(i);
  waiting_.clear();
  // held_, pending_ and hashing_ grow and shrink together, one entry a chunk.
  pending_.push_back(begun_ - finished_);
  hashing_.push_back(begun_);
}

void SweepSchedule::release_passed() {
  while (!held_.empty() && pending_.front() == 0) {
    const PassChunk* chunk = held_.front();
    // This comes before the chunk is released, as its end and sums are read here, and before its
    // place is freed, as the chunk two further on reuses its copy of the words. The watch is
    // called with the lock held, so a slow one holds up the other threads.
    boundaries_.passed(*chunk, first_held_, hashing_.front());
    // Every worker waits here while a test build holds the sweep.
    hold_at(HoldPoint::sweep, chunk->start + chunk->size);
    pass_.release(chunk);
    held_.pop_front();
    pending_.pop_front();
    hashing_.pop_front();
    ++first_held_;
  }
}

}  // namespace pairmend
