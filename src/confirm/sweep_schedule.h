// Who hashes what in a sweep: which of the processor's workers or devices
// takes which batch over which chunk, when the pass reads the next chunk
// and gets a chunk back, and what a device that faults gives back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "confirm/file_pass.h"
#include "confirm/lane_shares.h"
#include "confirm/sweep.h"
#include "confirm/sweep_lanes.h"
#include "confirm/sweep_resume.h"
#include "md5/md5.h"
#include "parallel/work_counter.h"
#include "parallel/worker_pool.h"
#include "records/match.h"

namespace pairmend {

// The workers take (batch, chunk) tasks as they come free, in the order
// the batches became ready, so the batch furthest behind goes first. A
// batch may run one chunk ahead of the slowest, so that no worker waits
// at a chunk's end while another finishes its last batch (with 3 batches
// on 2 workers, a wait at every chunk would idle a quarter of the time):
// two chunks are held at most, and a chunk goes back to the pass once
// every batch is past it. Each step is a few operations, whatever the
// number of batches.
//
// Where devices take part, each chunk's batches are shared out as it is
// held (confirm/lane_shares.h): each device hashes all of its batches of
// a chunk in one run, and the workers the rest, so that all finish the
// chunk together by their models; a device that turns out slower than its
// model has fewer at the next chunk, and one that faults gives its
// batches back, as they were, to the others.
class SweepSchedule {
 public:
  // `runs` in the order the pass reaches their starts, their lanes in
  // `lanes`.
  SweepSchedule(FilePass& pass, std::span<SweepBatch> runs, SweepLanes& lanes,
                const Md5Digest& target, const SweepKernels& kernels, WorkCounter* progress,
                SweepBoundaries& boundaries);

  // Hashes every batch over every chunk the pass gives, on `pool`'s
  // workers and a thread for each device, and returns once all are done
  // or the pass ended early.
  void run(WorkerPool& pool);

  // Once run has returned: every batch's matches, by offset; where two
  // have one offset, in the batches' order.
  std::vector<Match> matches() const;

 private:
  using Lock = std::unique_lock<std::mutex>;

  // The loop of a worker of the processor (`device` none) or of a
  // device's thread: a batch for the device, else one for the processor's
  // worker, else the next chunk, else a wait for any of them.
  void work(std::optional<size_t> device);

  // Each step below is taken with the lock held, lets it go while it
  // hashes or reads, and wakes the others when done.
  void run_on_device(size_t d, uint64_t chunk_index, Lock& lock);
  void run_on_cpu(Lock& lock);
  void fetch_chunk(Lock& lock);

  // With the lock held: the chunk that device `d` hashes next, once every
  // batch it has there is ready: it hashes them in one run, since each run
  // costs it at least its floor.
  std::optional<uint64_t> device_chunk(size_t d) const;
  // With the lock held: whether a worker may read the next chunk now.
  bool may_fetch() const;
  // With the lock held: whether nothing is left to start or finish.
  bool done() const;
  // With the lock held: batch `pick`, whose next chunk is held, waits for
  // its participant there; first in line where `first`.
  void make_ready(size_t pick, bool first = false);

  // With the lock held: the held chunk of index `index`.
  const PassChunk& held_chunk(uint64_t index) const;
  // With the lock held: a core hashed `batch` over `chunk` in `seconds`;
  // the core's rate follows, as a moving average over its last batches.
  void note_core_rate(const SweepBatch& batch, const PassChunk& chunk, double seconds);
  // With the lock held: batch `pick` has hashed its chunk, the last one
  // where `last`, and found `matches` there.
  void hashed(size_t pick, bool last, std::vector<Match>&& matches);
  // With the lock held: device `d` faulted, and its batches `picks` go
  // back as they were, first in line, with every other it had; it takes
  // no more.
  void give_back(size_t d, std::span<const size_t> picks);
  // With the lock held: the next chunk is held, for the batches under way
  // and those that begin in it.
  void hold_chunk(const PassChunk* chunk);
  // With the lock held: hands back every chunk that all batches are past,
  // and shows the state at its end where the watch wants it.
  void release_passed();

  FilePass& pass_;
  std::span<SweepBatch> runs_;
  SweepLanes& lanes_;
  const std::array<uint32_t, 4> target_words_;
  const SweepKernels& kernels_;
  WorkCounter* progress_;
  SweepBoundaries& boundaries_;
  const uint64_t chunk_bytes_;
  const size_t max_held_;

  // Every member below, and each batch's next_chunk, is read and written
  // with the lock held.
  std::mutex mutex_;
  std::vector<std::vector<Match>> found_;  // per batch, once past the last chunk
  std::condition_variable advanced_;
  std::deque<const PassChunk*> held_;
  std::deque<size_t> pending_;  // per held chunk: the batches yet to hash it
  std::deque<size_t> hashing_;  // per held chunk: runs_[0, this) hash it
  uint64_t first_held_;         // the index of held_.front()
  std::deque<size_t> ready_;    // the workers' batches whose next chunk is held
  std::vector<size_t> waiting_; // batches whose next chunk is not held yet
  size_t begun_ = 0;            // runs_[0, begun_) have had their first chunk
  size_t finished_ = 0;         // batches past the last chunk
  bool fetching_ = false;       // a worker waits on the pass for the next chunk
  bool ended_ = false;          // the pass has no more
  unsigned in_flight_ = 0;      // batches being hashed

  // Who hashes what: the devices' models and the workers', corrected as
  // the sweep goes.
  LaneShares shares_;
  unsigned workers_ = 1;
  // A core's rate in lane-bytes per second, a moving average over its
  // last batches; before the first, a short timing's where devices share
  // the work.
  double core_rate_ = 0;
  // Per device: its batches whose next chunk is held, whether it faulted,
  // the chunk it was last sent (which it still holds), and the batches of
  // its last run.
  std::vector<std::deque<size_t>> device_ready_;
  std::vector<bool> device_out_;
  std::vector<uint64_t> device_chunks_;
  std::vector<std::vector<size_t>> device_last_;
};

}  // namespace pairmend
