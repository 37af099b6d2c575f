// Graphics processors and other OpenCL devices as lane kernels: each hashes
// thousands of lanes at once, one per work-item, over a piece of the file
// sent to it once for all of them.
//
// A device is used only once it has built the kernel and passed a
// self-test, a fixed batch whose every lane must equal the portable
// kernel's. Any fault after that (an error, lost resources, a lost device,
// a launch that does not end) makes run() return false and leaves the
// lanes as they were, so that the caller hashes them on the processor.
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

// Each launch is sized to about this long at the device's measured rate:
// a display driver resets a device whose kernel runs for 2 s (Windows'
// default), and short launches let a fault be noticed soon.
inline constexpr double DEVICE_LAUNCH_SECONDS = 0.1;

// A launch that has not ended by this many times its expected time, and
// at least DEVICE_TIMEOUT_FLOOR_SECONDS, counts as a lost device.
inline constexpr double DEVICE_TIMEOUT_FACTOR = 50;
inline constexpr double DEVICE_TIMEOUT_FLOOR_SECONDS = 10;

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
  std::span<DeviceLane> lanes;  // in: where each starts; out: where each ends
};

class LaneDevice {
 public:
  ~LaneDevice();
  LaneDevice(const LaneDevice&) = delete;
  LaneDevice& operator=(const LaneDevice&) = delete;

  const std::string& name() const { return name_; }
  bool is_cpu() const { return cpu_; }
  // Lane-bytes per second, from the self-test, then from each launch.
  double rate() const { return rate_; }

  // Runs `run` on the device, in launches of about DEVICE_LAUNCH_SECONDS.
  // False on a fault: the device is then of no further use, and the lanes
  // are as they were.
  bool run(const DeviceRun& run);

  // For tests: the device faults, as a lost one would, at its launch
  // number `launch` (from 1) and every one after; 0 never.
  void fail_at_launch(uint64_t launch) { fail_at_ = launch; }
  uint64_t launches() const { return launches_; }

 private:
  friend struct DeviceOpener;
  LaneDevice() = default;
  bool launch(cl_uint from, cl_uint to, bool with_tail, const DeviceRun& run, size_t count);
  bool ensure(cl_mem& buffer, size_t& capacity, size_t bytes, cl_mem_flags flags);

  const OpenClApi* api_ = nullptr;
  std::string name_;
  bool cpu_ = false;
  bool faulted_ = false;
  double rate_ = 0;
  uint64_t launches_ = 0;
  uint64_t fail_at_ = 0;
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
// used is self-tested and, where `measure` says so, its rate measured.
std::vector<FoundDevice> find_lane_devices(
    const std::function<bool(unsigned number, bool is_cpu)>& use = {}, bool measure = true);

// The self-test: a fixed set of lanes (a change in the first, a middle and
// the last body block, in each tail block, lanes that start part way,
// changes of two words in a row, across blocks and pieces among them)
// hashed by `device` in several runs, against the portable kernel. True
// where every lane agrees.
bool self_test(LaneDevice& device);

// Measures the device's rate on many lanes over one piece, up to 128 MiB
// of lane-bytes (0.1 s on a processor's OpenCL) or about 0.2 s, so that a
// slow device's start stays short. False on a fault.
bool measure_rate(LaneDevice& device);

}  // namespace pairmend
