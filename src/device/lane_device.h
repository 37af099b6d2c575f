// Graphics processors and other OpenCL devices as lane kernels: each hashes
// thousands of lanes at once, one per work-item, over a piece of the file
// sent to it once for all of them.
//
// A device is used only once it has built the kernel and passed a
// self-test, a fixed batch whose every lane must equal the portable
// kernel's. Any fault after that (an error, lost resources, a lost device,
// a launch that does not end) makes run() return false and leaves the
// lanes as they were, so that the caller hashes them on the processor.
//
// A run's commands go to the device together and the host waits once, at
// the end, for the driver to report the last one ended; a watchdog gives
// up on a command that has not ended in its time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device/md5_lanes_cl.h"
#include "device/opencl_api.h"

namespace pairmend {

// Each launch is sized to about this long by the device's model: a
// display driver resets a device whose kernel runs for 2 s (Windows'
// default), and short launches let a fault be noticed soon.
inline constexpr double DEVICE_LAUNCH_SECONDS = 0.1;

// A launch that has not ended by this many times its expected time, and
// at least DEVICE_TIMEOUT_FLOOR_SECONDS, after the command before it
// ended, counts as a lost device.
inline constexpr double DEVICE_TIMEOUT_FACTOR = 50;
inline constexpr double DEVICE_TIMEOUT_FLOOR_SECONDS = 10;

// The largest work-group chosen for a GPU: enough warps or wavefronts to
// a group for it to hide its latencies.
inline constexpr size_t DEVICE_MAX_WORK_GROUP = 256;

// One run of a device: lanes over the whole blocks [first_block,
// first_block + blocks) at `bytes` (a piece of the file: where
// `same_piece` says that they are the bytes of the device's last run,
// they are not sent again), then `tail_blocks` blocks at `tail`, numbered
// from `tail_block` on.
struct DeviceRun {
  bool same_piece = false;
  const uint8_t* bytes = nullptr;
  uint64_t first_block = 0;
  uint64_t blocks = 0;
  const uint8_t* tail = nullptr;
  uint64_t tail_block = 0;
  unsigned tail_blocks = 0;
  // The first this many lanes are the first lanes of the device's last
  // run, in the same order, where that run left them (as it wrote them
  // back). Up to held_lanes() the device hashes its own copies and sends
  // only the rest, and reads none of those in `lanes`; past it (after a
  // fault, a first run, more than the last run had) it sends them all.
  size_t resident_lanes = 0;
  std::span<DeviceLane> lanes;  // in: where each starts; out: where each ends
};

// The work-group size for a kernel that runs best in multiples of
// `preferred` work-items and takes at most `kernel_max` to a group: on a
// GPU the largest multiple of `preferred` up to DEVICE_MAX_WORK_GROUP and
// `kernel_max`. On a processor's OpenCL, whose cores each run a group's
// work-items one after another, `preferred` itself, so that few lanes
// still spread over the cores (PoCL on 3 cores: 32 lanes in 2.1 ms in
// groups of 8, 4.2 ms in groups of 256; the same 1.6 GB/s from 4,096
// lanes up). `preferred` itself too where it is 1, a driver whose
// work-items gain nothing from sharing a group (oclgrind, a simulator,
// ran 200 lanes in groups of 200 in 3 times the time of groups of 1).
// Never more than `kernel_max`; 0, the driver's choice, where either is 0
// (unknown).
size_t choose_work_group(size_t preferred, size_t kernel_max, bool processor);

// What a device shares with its driver's threads (lane_device.cpp): the
// host memory that its commands read and write after the calls that
// queued them returned, and what the driver's callbacks report.
struct DeviceHostSide;

class LaneDevice {
 public:
  ~LaneDevice();
  LaneDevice(const LaneDevice&) = delete;
  LaneDevice& operator=(const LaneDevice&) = delete;

  const std::string& name() const { return name_; }
  bool is_cpu() const { return cpu_; }
  // Lane-bytes per second: the throughput once measured, then from each
  // launch's time on the device (half the last launch's, half what it
  // was).
  double rate() const { return rate_; }

  // The device's model, from measure_rate(); each 0 until measured. A
  // run of L lanes over B blocks takes about run_seconds() +
  // max(B * block_floor(), L * B * 64 / throughput()).
  //   block_floor: seconds per 64-byte block for one lane alone (from the
  //     runs of the fewest lanes, less the fixed cost);
  //   throughput: lane-bytes per second with the device saturated (the
  //     best rate seen as the lanes doubled);
  //   run_seconds: the fixed cost of a run (its transfers and a launch,
  //     from runs of one lane over one block).
  double block_floor() const { return block_floor_; }
  double throughput() const { return throughput_; }
  double run_seconds() const { return run_seconds_; }
  // Sets the model, as measure_rate() does (and rate() to the
  // throughput): for it, and for tests that need a device of known speed.
  void set_model(double block_floor, double throughput, double run_seconds);

  // The work-group size its launches use (a run of fewer lanes takes as
  // many, rounded up to the preferred multiple); 0, the driver's choice,
  // where the driver did not say what its kernel takes.
  size_t work_group() const { return work_group_; }
  // The lanes of its last run whose states it holds (see
  // DeviceRun::resident_lanes): all of that run's, 0 after a fault or
  // before any run.
  size_t held_lanes() const { return held_lanes_; }

  // Runs `run` on the device, in launches of about DEVICE_LAUNCH_SECONDS
  // by its model (by its rate before it is measured).
  // False on a fault: the device is then of no further use, and the lanes
  // are as they were. A run without lanes does nothing.
  bool run(const DeviceRun& run);

  // For tests: the device faults, as a lost one would, at its launch
  // number `launch` (from 1) and every one after; 0 never.
  void fail_at_launch(uint64_t launch) { fail_at_ = launch; }
  // For tests: launch number `launch` waits on an event that nothing sets,
  // so that it never ends, and the watchdog gives up on it after
  // `limit_seconds`. The device's destructor sets the event, so that the
  // driver frees what the launch holds.
  void hang_at_launch(uint64_t launch, double limit_seconds) {
    hang_at_ = launch;
    hang_limit_ = limit_seconds;
  }
  // For tests: waits by asking for each command's status, as it does
  // where the driver takes no callback (Wine's OpenCL.dll).
  void ask_for_status() { callbacks_ = false; }
  // For tests: the work-group size its launches use from now on (0, the
  // driver's choice).
  void set_work_group(size_t size) { work_group_ = size; }
  uint64_t launches() const { return launches_; }
  uint64_t lanes_sent() const { return lanes_sent_; }

 private:
  friend struct DeviceOpener;
  struct Command;
  LaneDevice() = default;
  double expected_seconds(size_t lanes, uint64_t blocks) const;
  bool launch(cl_uint from, cl_uint to, bool with_tail, const DeviceRun& run, size_t count,
              Command& command);
  void watch(Command& command);
  bool wait_for(std::vector<Command>& commands);
  void flush();
  // A buffer of at least `bytes`, the one it has where that is large
  // enough; `twice`: at least twice the one it replaces, so that lanes
  // that grow a few at a time do not lose those held at each run.
  bool ensure(cl_mem& buffer, size_t& capacity, size_t bytes, cl_mem_flags flags,
              bool twice = false);

  const OpenClApi* api_ = nullptr;
  std::string name_;
  bool cpu_ = false;
  bool faulted_ = false;
  // A fault that the driver may never answer after (an error, a command
  // that did not end), not one of the tests' hooks: what the device holds
  // is then never released.
  bool lost_ = false;
  bool callbacks_ = true;
  double rate_ = 0;
  double block_floor_ = 0;
  double throughput_ = 0;
  double run_seconds_ = 0;
  size_t work_group_ = 0;
  size_t preferred_ = 1;  // the driver's preferred multiple of work-items
  size_t held_lanes_ = 0;
  uint64_t launches_ = 0;
  uint64_t lanes_sent_ = 0;
  uint64_t fail_at_ = 0;
  uint64_t hang_at_ = 0;
  double hang_limit_ = 0;
  cl_event hang_event_ = nullptr;
  cl_device_id device_ = nullptr;
  cl_context context_ = nullptr;
  cl_command_queue queue_ = nullptr;
  cl_program program_ = nullptr;
  cl_kernel kernel_ = nullptr;
  cl_mem piece_ = nullptr;
  size_t piece_capacity_ = 0;
  // The last piece sent: its bytes on the device, and where they came from.
  size_t piece_held_ = 0;
  const uint8_t* piece_from_ = nullptr;
  cl_mem tail_ = nullptr;
  size_t tail_capacity_ = 0;
  cl_mem lanes_ = nullptr;
  size_t lanes_capacity_ = 0;
  // Shared with the driver's callbacks, which may come after a run that
  // gave up on them, or after the device is gone.
  std::shared_ptr<DeviceHostSide> host_;
  // The events of a run that faulted, released with the device where it
  // was not lost.
  std::vector<cl_event> loose_events_;
};

// An OpenCL device as found: its number in the list (from 1), its names,
// and, where it built the kernel and passed the self-test, the device
// ready to use; else what went wrong, with the build log where the build
// failed.
struct FoundDevice {
  unsigned number = 0;
  std::string name;      // the device's own name
  std::string platform;  // its driver's platform name
  bool is_cpu = false;   // an OpenCL driver for processors (PoCL, say), not a GPU
  std::unique_ptr<LaneDevice> device;
  std::string problem;   // where it is not usable: why
  std::string build_log;  // where the kernel did not build: the driver's log of it, as it gave it
};

// Every device of every OpenCL platform on the machine, in the drivers'
// order; empty where the system has no OpenCL library. `use` says, for
// each (by its number and kind), whether to build and test it at all: a
// device not wanted is listed with the problem "not used". Each device
// used is self-tested and, where `measure` says so, measured.
std::vector<FoundDevice> find_lane_devices(
    const std::function<bool(unsigned number, bool is_cpu)>& use = {}, bool measure = true);

// The self-test: a fixed set of lanes (a change in the first, a middle and
// the last body block, in each tail block, lanes that start part way,
// changes of two words in a row, across blocks and pieces among them)
// hashed by `device` in several runs, against the portable kernel. True
// where every lane agrees.
bool self_test(LaneDevice& device);

// Measures the device's model (LaneDevice::set_model), and so its rate:
// runs of a lane over a block for the fixed cost, then lanes doubled from
// 32 over one piece until two doublings in a row gain less than a tenth,
// within about 0.3 s in all (a slow device stops sooner, on a shorter
// piece) and 2^19 lanes. Every run's lanes are checked against the
// portable kernel, as the self-test's are. False on a fault or a lane
// that differs.
bool measure_rate(LaneDevice& device);

}  // namespace pairmend
