#include "confirm/sweep_schedule.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/test_hold.h"

namespace pairmend {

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
      devices_alive_(kernels.devices.size()),
      device_chunks_(kernels.devices.size(), UINT64_MAX) {
  for (LaneDevice* device : kernels.devices) device_rates_.push_back(device->rate());
}

void SweepSchedule::run(WorkerPool& pool) {
  std::vector<std::thread> device_threads;
  for (size_t d = 0; d < kernels_.devices.size(); ++d) {
    device_threads.emplace_back([this, d] { work(d); });
  }
  pool.run(pool.thread_count(), [&](size_t) { work(std::nullopt); });
  for (std::thread& t : device_threads) t.join();
}

std::vector<Match> SweepSchedule::matches() const {
  std::vector<Match> matches;
  for (const auto& part : found_) matches.insert(matches.end(), part.begin(), part.end());
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.offset < b.offset; });
  return matches;
}

void SweepSchedule::work(std::optional<size_t> device) {
  Lock lock(mutex_);
  for (;;) {
    const bool alive = device && device_alive(*device);
    if (!ready_.empty() && alive && device_takes(*device, runs_[ready_.front()])) {
      run_on_device(*device, lock);
      continue;
    }
    if (!ready_.empty() && !device && cpu_takes(runs_[ready_.front()])) {
      run_on_cpu(lock);
      continue;
    }
    if (may_fetch()) {
      fetch_chunk(lock);
      continue;
    }
    // Nothing left to start: the end, or a pass that ended early.
    if (done()) break;
    // A device that faulted leaves the work to the others.
    if (device && !alive) break;
    advanced_.wait(lock);
  }
  advanced_.notify_all();
}

void SweepSchedule::run_on_device(size_t d, Lock& lock) {
  const std::vector<size_t> picks = take_device_group(d);
  const uint64_t chunk_index = runs_[picks.front()].next_chunk;
  ++in_flight_;
  std::vector<SweepBatch*> group;
  for (const size_t i : picks) group.push_back(&runs_[i]);
  const PassChunk& chunk = held_chunk(chunk_index);
  const bool same_chunk = device_chunks_[d] == chunk_index;
  device_chunks_[d] = chunk_index;
  LaneDevice& device = *kernels_.devices[d];
  lock.unlock();
  std::optional<std::vector<std::vector<Match>>> matches =
      hash_on_device(device, group, chunk, same_chunk, pass_, target_words_, lanes_, progress_);
  const double rate = device.rate();
  lock.lock();
  --in_flight_;
  if (matches) {
    device_rates_[d] = rate;
    for (size_t g = 0; g < picks.size(); ++g) hashed(picks[g], chunk.last, std::move((*matches)[g]));
  } else {
    give_back(d, picks);
  }
  release_passed();
  advanced_.notify_all();
}

void SweepSchedule::run_on_cpu(Lock& lock) {
  const size_t pick = ready_.front();
  ready_.pop_front();
  SweepBatch& b = runs_[pick];
  ready_lanes_ -= b.candidates.size();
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
  release_passed();
  advanced_.notify_all();
}

bool SweepSchedule::device_alive(size_t d) const {
  return kernels_.devices[d] != nullptr && device_rates_[d] >= 0;
}

bool SweepSchedule::device_takes(size_t d, const SweepBatch& batch) const {
  if (!kernels_.cpu_lanes || device_rates_[d] <= 0) return true;
  const double cost = double(batch.candidates.size()) * double(chunk_bytes_);
  return cost / device_rates_[d] <= DEVICE_BATCH_SECONDS;
}

bool SweepSchedule::cpu_takes(const SweepBatch& batch) const {
  if (devices_alive_ == 0) return true;
  if (!kernels_.cpu_lanes) return false;
  const double rate = devices_rate();
  if (core_rate_ <= 0 || rate <= 0) return true;
  return double(ready_lanes_) / rate > double(batch.candidates.size()) / core_rate_;
}

double SweepSchedule::devices_rate() const {
  double sum = 0;
  for (const double r : device_rates_) sum += r;
  return sum;
}

bool SweepSchedule::may_fetch() const {
  return !fetching_ && !ended_ && held_.size() < max_held_;
}

bool SweepSchedule::done() const { return ended_ && in_flight_ == 0 && ready_.empty(); }

std::vector<size_t> SweepSchedule::take_device_group(size_t d) {
  const uint64_t chunk_index = runs_[ready_.front()].next_chunk;
  const double budget = device_rates_[d] * DEVICE_GROUP_SECONDS;
  std::vector<size_t> picks;
  std::deque<size_t> rest;
  double work_taken = 0;
  for (const size_t i : ready_) {
    const double cost = double(runs_[i].candidates.size()) * double(chunk_bytes_);
    if (runs_[i].next_chunk == chunk_index && (picks.empty() || work_taken + cost <= budget)) {
      picks.push_back(i);
      work_taken += cost;
      ready_lanes_ -= runs_[i].candidates.size();
    } else {
      rest.push_back(i);
    }
  }
  ready_.swap(rest);
  return picks;
}

const PassChunk& SweepSchedule::held_chunk(uint64_t index) const {
  return *held_[static_cast<size_t>(index - first_held_)];
}

void SweepSchedule::note_core_rate(const SweepBatch& batch, const PassChunk& chunk,
                                   double seconds) {
  if (seconds <= 0) return;
  const double measured = double(batch.candidates.size()) * double(chunk.size) / seconds;
  core_rate_ = core_rate_ > 0 ? 0.75 * core_rate_ + 0.25 * measured : measured;
}

void SweepSchedule::hashed(size_t pick, bool last, std::vector<Match>&& matches) {
  SweepBatch& b = runs_[pick];
  boundaries_.hashed(b, b.next_chunk, last);
  // Chunks before this one may have gone back meanwhile.
  --pending_[static_cast<size_t>(b.next_chunk - first_held_)];
  ++b.next_chunk;
  if (last) {
    found_[pick] = std::move(matches);
    ++finished_;
  } else if (b.next_chunk < first_held_ + held_.size()) {
    ready_.push_back(pick);
    ready_lanes_ += b.candidates.size();
  } else {
    waiting_.push_back(pick);
  }
}

void SweepSchedule::give_back(size_t d, std::span<const size_t> picks) {
  device_rates_[d] = -1;
  --devices_alive_;
  for (auto i = picks.rbegin(); i != picks.rend(); ++i) {
    ready_.push_front(*i);
    ready_lanes_ += runs_[*i].candidates.size();
  }
}

void SweepSchedule::hold_chunk(const PassChunk* chunk) {
  const uint64_t index = first_held_ + held_.size();
  held_.push_back(chunk);
  while (begun_ < runs_.size() && runs_[begun_].start / chunk_bytes_ <= index) {
    ready_lanes_ += runs_[begun_].candidates.size();
    ready_.push_back(begun_++);
  }
  for (const size_t i : waiting_) {
    ready_lanes_ += runs_[i].candidates.size();
    ready_.push_back(i);
  }
  waiting_.clear();
  pending_.push_back(begun_ - finished_);
  hashing_.push_back(begun_);
}

void SweepSchedule::release_passed() {
  while (!held_.empty() && pending_.front() == 0) {
    const PassChunk* chunk = held_.front();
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
