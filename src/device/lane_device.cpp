#include "device/lane_device.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "arch/kernels.h"
#include "arch/md5_constants.h"

namespace pairmend {

namespace {

using Clock = std::chrono::steady_clock;

// On the steady clock, so that a change of the system time can neither cut a launch's wait short
// nor spoil a rate.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The size handed to OpenCL is that of T, so the caller must pass exactly the width the kernel's
// parameter has; hence the cl_ulong conversions in launch().
template <class T>
bool set_arg(const OpenClApi& api, cl_kernel kernel, cl_uint index, const T& value) {
  return api.SetKernelArg(kernel, index, sizeof value, &value) == CL_SUCCESS;
}

// Asks for the size first, then for the text. OpenCL counts the closing NUL in the size, so the
// string is cut at the first NUL; a failed query gives an empty string.
std::string text_info(const OpenClApi& api, cl_device_id device, cl_device_info what) {
  size_t size = 0;
  if (api.GetDeviceInfo(device, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) return {};
  std::string text(size, '\0');
  if (api.GetDeviceInfo(device, what, size, text.data(), nullptr) != CL_SUCCESS) return {};
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::string platform_name(const OpenClApi& api, cl_platform_id platform) {
  size_t size = 0;
  if (api.GetPlatformInfo(platform, CL_PLATFORM_NAME, 0, nullptr, &size) != CL_SUCCESS) return {};
  std::string text(size, '\0');
  if (api.GetPlatformInfo(platform, CL_PLATFORM_NAME, size, text.data(), nullptr) != CL_SUCCESS) {
    return {};
  }
  text.resize(std::strlen(text.c_str()));
  return text;
}

// The driver's log of building `program` for `device`; empty where it
// gives none.
std::string build_log(const OpenClApi& api, cl_program program, cl_device_id device) {
  size_t size = 0;
  if (api.GetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) !=
          CL_SUCCESS ||
      size == 0) {
    return {};
  }
  std::string text(size, '\0');
  if (api.GetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, text.data(),
                              nullptr) != CL_SUCCESS) {
    return {};
  }
  text.resize(std::strlen(text.c_str()));
  return text;
}

// The source each device builds. A test build takes PAIRMEND_TEST_KERNEL
// in its place where that is set, so that the programs' tests meet a
// kernel that does not build, and its log, on whatever driver there is.
std::string kernel_source() {
#ifdef PAIRMEND_TEST_KERNEL_HOOK
  if (const char* text = std::getenv("PAIRMEND_TEST_KERNEL"); text && *text) return text;
#endif
  return md5_lanes_cl_source();
}

}  // namespace

struct DeviceHostSide {
  std::vector<DeviceLane> lanes;  // sent from here, and read back here
  std::array<uint8_t, 128> tail{};
  // Guards every Ending of the device.
  std::mutex mutex;
  std::condition_variable ended;
};

// Builds a LaneDevice: a context and queue of its own, and the kernel.
struct DeviceOpener {
  static std::unique_ptr<LaneDevice> open(const OpenClApi& api, cl_platform_id platform,
                                          cl_device_id id, std::string& problem,
                                          std::string& log) {
    std::unique_ptr<LaneDevice> d(new LaneDevice);
    d->api_ = &api;
    d->device_ = id;
    d->name_ = text_info(api, id, CL_DEVICE_NAME);
    cl_device_type type = 0;
    api.GetDeviceInfo(id, CL_DEVICE_TYPE, sizeof type, &type, nullptr);
    d->cpu_ = (type & CL_DEVICE_TYPE_CPU) != 0 && (type & CL_DEVICE_TYPE_GPU) == 0;
    cl_bool available = CL_FALSE;
    cl_bool compiler = CL_FALSE;
    api.GetDeviceInfo(id, CL_DEVICE_AVAILABLE, sizeof available, &available, nullptr);
    api.GetDeviceInfo(id, CL_DEVICE_COMPILER_AVAILABLE, sizeof compiler, &compiler, nullptr);
    if (!available || !compiler) {
      problem = "not available";
      return nullptr;
    }
    const cl_context_properties properties[] = {
        CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform), 0};
    cl_int error = CL_SUCCESS;
    d->context_ = api.CreateContext(properties, 1, &id, nullptr, nullptr, &error);
    if (error != CL_SUCCESS) {
      problem = "no context (error " + std::to_string(error) + ")";
      return nullptr;
    }
    // Profiled, for each launch's time on the device (LaneDevice::run);
    // without, where a driver cannot.
    d->queue_ = api.CreateCommandQueue(d->context_, id, CL_QUEUE_PROFILING_ENABLE, &error);
    if (error != CL_SUCCESS) d->queue_ = api.CreateCommandQueue(d->context_, id, 0, &error);
    if (error != CL_SUCCESS) {
      problem = "no command queue (error " + std::to_string(error) + ")";
      return nullptr;
    }
    const std::string source = kernel_source();
    const char* text = source.c_str();
    const size_t length = source.size();
    d->program_ = api.CreateProgramWithSource(d->context_, 1, &text, &length, &error);
    if (error != CL_SUCCESS) {
      problem = "no program (error " + std::to_string(error) + ")";
      return nullptr;
    }
    error = api.BuildProgram(d->program_, 1, &id, "", nullptr, nullptr);
    if (error != CL_SUCCESS) {
      problem = "the kernel did not build (error " + std::to_string(error) + ")";
      log = build_log(api, d->program_, id);
      return nullptr;
    }
    d->kernel_ = api.CreateKernel(d->program_, "md5_lanes", &error);
    if (error != CL_SUCCESS) {
      problem = "no kernel (error " + std::to_string(error) + ")";
      return nullptr;
    }
    size_t preferred = 0;
    size_t kernel_max = 0;
    if (api.GetKernelWorkGroupInfo(d->kernel_, id, CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE,
                                   sizeof preferred, &preferred, nullptr) != CL_SUCCESS ||
        api.GetKernelWorkGroupInfo(d->kernel_, id, CL_KERNEL_WORK_GROUP_SIZE, sizeof kernel_max,
                                   &kernel_max, nullptr) != CL_SUCCESS) {
      preferred = kernel_max = 0;
    }
    d->work_group_ = choose_work_group(preferred, kernel_max, d->cpu_);
    d->preferred_ = std::max<size_t>(preferred, 1);
    d->host_ = std::make_shared<DeviceHostSide>();
    return d;
  }
};

size_t choose_work_group(size_t preferred, size_t kernel_max, bool processor) {
  if (preferred == 0 || kernel_max == 0) return 0;
  if (preferred >= kernel_max) return kernel_max;
  const size_t limit = processor || preferred == 1
                           ? preferred
                           : std::min(kernel_max, std::max(preferred, DEVICE_MAX_WORK_GROUP));
  return limit / preferred * preferred;
}

namespace {

// How a command waited on ended, as the driver's callback (or the answer
// to asking) told it. It keeps the host side, which the commands before
// it may still use.
struct Ending {
  std::shared_ptr<DeviceHostSide> host;
  bool ended = false;
  cl_int status = CL_COMPLETE;
  Clock::time_point at;
};

// The callback of each command waited on, on a thread of the driver's. It
// holds its Ending, so that one that comes after the host gave up, or
// after the device is gone, still finds it.
void command_ended(cl_event, cl_int status, void* data) {
  const std::unique_ptr<std::shared_ptr<Ending>> held(static_cast<std::shared_ptr<Ending>*>(data));
  Ending& end = **held;
  const std::shared_ptr<DeviceHostSide> host = end.host;
  {
    const std::lock_guard lock(host->mutex);
    end.ended = true;
    end.status = status;
    end.at = Clock::now();
  }
  host->ended.notify_all();
}

}  // namespace

// A command of a run waited on, as it was queued: each launch, and the
// read that ends the run.
struct LaneDevice::Command {
  cl_event event = nullptr;
  std::shared_ptr<Ending> end;
  bool asked = false;  // no callback: its status is asked for
  Clock::time_point queued;
  double limit = 0;  // seconds it may take once the command before it ended
  double work = 0;   // lane-bytes (a launch's)
};

LaneDevice::~LaneDevice() {
  // A lost device may never answer again; what it holds goes with the
  // process, the host memory its commands use too. A device that only a
  // test's hook failed is drained first.
  if (lost_) {
    new std::shared_ptr<DeviceHostSide>(host_);
    return;
  }
  if (!api_) return;
  if (hang_event_) {
    api_->SetUserEventStatus(hang_event_, CL_COMPLETE);
    api_->ReleaseEvent(hang_event_);
  }
  if (queue_) api_->Finish(queue_);
  for (cl_event event : loose_events_) api_->ReleaseEvent(event);
  for (cl_mem buffer : {piece_, tail_, lanes_}) {
    if (buffer) api_->ReleaseMemObject(buffer);
  }
  if (kernel_) api_->ReleaseKernel(kernel_);
  if (program_) api_->ReleaseProgram(program_);
  if (queue_) api_->ReleaseCommandQueue(queue_);
  if (context_) api_->ReleaseContext(context_);
}

void LaneDevice::set_model(double block_floor, double throughput, double run_seconds) {
  block_floor_ = block_floor;
  throughput_ = throughput;
  run_seconds_ = run_seconds;
  rate_ = throughput;
}

bool LaneDevice::ensure(cl_mem& buffer, size_t& capacity, size_t bytes, cl_mem_flags flags,
                        bool twice) {
  if (bytes <= capacity) return true;
  const size_t size = twice ? std::max(bytes, 2 * capacity) : bytes;
  if (buffer) api_->ReleaseMemObject(buffer);
  buffer = nullptr;
  capacity = 0;
  cl_int error = CL_SUCCESS;
  buffer = api_->CreateBuffer(context_, flags, size, nullptr, &error);
  if (error != CL_SUCCESS) return false;
  capacity = size;
  return true;
}

double LaneDevice::expected_seconds(size_t lanes, uint64_t blocks) const {
  const double bytes = double(lanes) * double(blocks) * 64;
  if (throughput_ > 0) return std::max(block_floor_ * double(blocks), bytes / throughput_);
  return rate_ > 0 ? bytes / rate_ : 0;
}

void LaneDevice::flush() {
  // A simulator (oclgrind) runs the queue inside clFlush, and would wait
  // there for ever on a launch that a test hung.
  if (!hang_event_) api_->Flush(queue_);
}

void LaneDevice::watch(Command& command) {
  command.end = std::make_shared<Ending>();
  command.end->host = host_;
  if (callbacks_) {
    auto held = std::make_unique<std::shared_ptr<Ending>>(command.end);
    if (api_->SetEventCallback(command.event, CL_COMPLETE, command_ended, held.get()) ==
        CL_SUCCESS) {
      held.release();  // the callback's now
      return;
    }
    // Wine's OpenCL.dll answers CL_INVALID_OPERATION: it passes no
    // callback on.
    callbacks_ = false;
  }
  command.asked = true;
}

bool LaneDevice::wait_for(std::vector<Command>& commands) {
  // The queue runs in order, so only the first command not yet ended can
  // be running: the watchdog times it from its start, the end of the one
  // before. A command that ended in error ends the wait.
  auto pause = std::chrono::microseconds(50);
  std::unique_lock lock(host_->mutex);
  size_t open = 0;
  for (;;) {
    while (open < commands.size() && commands[open].end->ended) {
      if (commands[open].end->status < 0) return false;
      ++open;
    }
    if (open == commands.size()) return true;
    Command& c = commands[open];
    const Clock::time_point start = open == 0 ? c.queued : std::max(c.queued, commands[open - 1].end->at);
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(c.limit));
    if (c.asked) {
      cl_int status = 1;
      if (api_->GetEventInfo(c.event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status,
                             nullptr) != CL_SUCCESS) {
        return false;
      }
      if (status <= CL_COMPLETE) {
        c.end->ended = true;
        c.end->status = status;
        c.end->at = Clock::now();
        continue;
      }
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    if (c.asked) {
      // Asked again soon, then less often; a callback of another
      // command wakes it too.
      host_->ended.wait_until(lock, std::min(deadline, now + pause));
      pause = std::min(pause * 2, std::chrono::microseconds(2000));
    } else {
      host_->ended.wait_until(lock, deadline);
    }
  }
}

bool LaneDevice::launch(cl_uint from, cl_uint to, bool with_tail, const DeviceRun& run,
                        size_t count, Command& command) {
  ++launches_;
  if (fail_at_ != 0 && launches_ >= fail_at_) return false;
  const cl_uint tail_blocks = with_tail ? run.tail_blocks : 0;
  const cl_uint lanes = static_cast<cl_uint>(count);
  const bool args = set_arg(*api_, kernel_, 0, piece_) &&
                    set_arg(*api_, kernel_, 1, cl_ulong{run.first_block}) &&
                    set_arg(*api_, kernel_, 2, from) && set_arg(*api_, kernel_, 3, to) &&
                    set_arg(*api_, kernel_, 4, tail_) &&
                    set_arg(*api_, kernel_, 5, cl_ulong{run.tail_block}) &&
                    set_arg(*api_, kernel_, 6, tail_blocks) &&
                    set_arg(*api_, kernel_, 7, lanes_) && set_arg(*api_, kernel_, 8, lanes);
  if (!args) {
    lost_ = true;
    return false;
  }
  // Work-items past `count` return at once (the kernel's first test).
  // Fewer lanes than a group take a group of as many, up to a multiple of
  // the preferred size: a simulator (oclgrind) spends as long on a
  // work-item that returns as on one that hashes (the sweep's tests, of a
  // few lanes to a run, took 3 times as long in groups of 256).
  const auto round_up = [](size_t n, size_t step) { return (n + step - 1) / step * step; };
  const size_t group = work_group_ == 0 ? 0 : std::min(work_group_, round_up(count, preferred_));
  const size_t global = round_up(count, group != 0 ? group : 64);
  const uint64_t blocks = uint64_t{to - from} + tail_blocks;
  const double expected = expected_seconds(count, blocks);
  command.work = double(count) * double(blocks) * 64;
  command.limit = std::max(DEVICE_TIMEOUT_FLOOR_SECONDS,
                           DEVICE_TIMEOUT_FACTOR * (expected > 0 ? expected : 1.0));
  cl_uint waits = 0;
  if (hang_at_ != 0 && launches_ == hang_at_ && !hang_event_) {
    cl_int error = CL_SUCCESS;
    hang_event_ = api_->CreateUserEvent(context_, &error);
    if (error != CL_SUCCESS) {
      hang_event_ = nullptr;
      lost_ = true;
      return false;
    }
    waits = 1;
    command.limit = hang_limit_;
  }
  command.queued = Clock::now();
  if (api_->EnqueueNDRangeKernel(queue_, kernel_, 1, nullptr, &global,
                                 group != 0 ? &group : nullptr, waits,
                                 waits ? &hang_event_ : nullptr, &command.event) != CL_SUCCESS) {
    lost_ = true;
    return false;
  }
  watch(command);
  flush();
  return true;
}

bool LaneDevice::run(const DeviceRun& run) {
  if (faulted_) return false;
  const size_t count = run.lanes.size();
  if (count == 0) return true;
  // Lanes the device holds need not be sent: those of its last run, from
  // the first, where nothing faulted since.
  const size_t resident = run.resident_lanes <= held_lanes_ ? std::min(run.resident_lanes, count) : 0;
  held_lanes_ = 0;
  std::vector<Command> commands;
  const auto fault = [&] {
    faulted_ = true;
    lost_ = lost_ || (!hang_event_ && fail_at_ == 0);
    for (const Command& c : commands) loose_events_.push_back(c.event);
    return false;
  };
  const auto lost = [&] {
    lost_ = true;
    return fault();
  };
  const size_t piece_bytes = static_cast<size_t>(run.blocks * 64);
  const size_t lane_bytes = count * sizeof(DeviceLane);
  const size_t piece_capacity = piece_capacity_;
  const size_t lanes_capacity = lanes_capacity_;
  if (!ensure(piece_, piece_capacity_, std::max<size_t>(piece_bytes, 64), CL_MEM_READ_ONLY) ||
      !ensure(tail_, tail_capacity_, 128, CL_MEM_READ_ONLY) ||
      !ensure(lanes_, lanes_capacity_, lane_bytes, CL_MEM_READ_WRITE, true)) {
    return lost();
  }
  // The piece is the caller's, which may be gone once a run that faulted
  // returns: it is sent before anything else is queued.
  const bool held = run.same_piece && run.bytes == piece_from_ && piece_bytes <= piece_held_ &&
                    piece_capacity == piece_capacity_;
  if (!held) {
    piece_held_ = 0;
    if (piece_bytes > 0 &&
        api_->EnqueueWriteBuffer(queue_, piece_, CL_TRUE, 0, piece_bytes, run.bytes, 0, nullptr,
                                 nullptr) != CL_SUCCESS) {
      return lost();
    }
    piece_held_ = piece_bytes;
    piece_from_ = run.bytes;
  }
  // The tail and the lanes go from the device's own copies, which outlive
  // the run, without waiting; a larger lanes buffer is a new one, to
  // which the lanes it held go again from the copies of their last run.
  DeviceHostSide& staging = *host_;
  staging.lanes.resize(count);
  std::copy(run.lanes.begin() + static_cast<ptrdiff_t>(resident), run.lanes.end(),
            staging.lanes.begin() + static_cast<ptrdiff_t>(resident));
  const size_t send_from = lanes_capacity == lanes_capacity_ ? resident : 0;
  if (run.tail_blocks > 0) {
    std::copy(run.tail, run.tail + size_t{run.tail_blocks} * 64, staging.tail.begin());
    if (api_->EnqueueWriteBuffer(queue_, tail_, CL_FALSE, 0, size_t{run.tail_blocks} * 64,
                                 staging.tail.data(), 0, nullptr, nullptr) != CL_SUCCESS) {
      return lost();
    }
  }
  if (send_from < count) {
    if (api_->EnqueueWriteBuffer(queue_, lanes_, CL_FALSE, send_from * sizeof(DeviceLane),
                                 (count - send_from) * sizeof(DeviceLane),
                                 staging.lanes.data() + send_from, 0, nullptr,
                                 nullptr) != CL_SUCCESS) {
      return lost();
    }
    lanes_sent_ += count - send_from;
  }
  // Launches over consecutive block ranges, each sized by the model (by
  // the rate where there is none, 16 blocks where neither), all queued
  // at once.
  const uint64_t total = run.blocks;
  const double block_seconds = expected_seconds(count, 1);
  const uint64_t step =
      std::max<uint64_t>(1, block_seconds > 0 ? static_cast<uint64_t>(DEVICE_LAUNCH_SECONDS /
                                                                        block_seconds)
                                              : 16);
  uint64_t from = 0;
  do {
    const uint64_t to = std::min(total, from + step);
    commands.emplace_back();
    if (!launch(static_cast<cl_uint>(from), static_cast<cl_uint>(to), to == total, run, count,
                commands.back())) {
      if (!commands.back().event) commands.pop_back();
      return fault();
    }
    from = to;
  } while (from < total);
  // Read back into the copies, so that a failed read leaves the lanes as
  // they were.
  commands.emplace_back();
  Command& read = commands.back();
  read.limit = DEVICE_TIMEOUT_FLOOR_SECONDS;
  read.queued = Clock::now();
  if (api_->EnqueueReadBuffer(queue_, lanes_, CL_FALSE, 0, lane_bytes, staging.lanes.data(), 0,
                              nullptr, &read.event) != CL_SUCCESS) {
    commands.pop_back();
    return lost();
  }
  watch(read);
  flush();
  if (!wait_for(commands)) return fault();
  // Each launch's rate by the device's own clock: the host sees only when
  // the driver reports a command ended, which may be late and for several
  // at once (oclgrind reports a write and the launch flushed with it
  // together).
  for (const Command& c : commands) {
    cl_ulong started = 0;
    cl_ulong ended = 0;
    if (c.work > 0 &&
        api_->GetEventProfilingInfo(c.event, CL_PROFILING_COMMAND_START, sizeof started, &started,
                                    nullptr) == CL_SUCCESS &&
        api_->GetEventProfilingInfo(c.event, CL_PROFILING_COMMAND_END, sizeof ended, &ended,
                                    nullptr) == CL_SUCCESS &&
        ended > started) {
      const double measured = c.work / (double(ended - started) * 1e-9);
      rate_ = rate_ > 0 ? 0.5 * rate_ + 0.5 * measured : measured;
    }
  }
  for (const Command& c : commands) api_->ReleaseEvent(c.event);
  std::copy(staging.lanes.begin(), staging.lanes.end(), run.lanes.begin());
  held_lanes_ = count;
  return true;
}

std::vector<FoundDevice> find_lane_devices(
    const std::function<bool(unsigned number, bool is_cpu)>& use, bool measure) {
  std::vector<FoundDevice> found;
  const OpenClApi* api = opencl_api();
  if (!api) return found;
  cl_uint platforms = 0;
  if (api->GetPlatformIDs(0, nullptr, &platforms) != CL_SUCCESS || platforms == 0) return found;
  std::vector<cl_platform_id> platform_ids(platforms);
  if (api->GetPlatformIDs(platforms, platform_ids.data(), nullptr) != CL_SUCCESS) return found;
  for (cl_platform_id platform : platform_ids) {
    cl_uint devices = 0;
    if (api->GetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &devices) != CL_SUCCESS) {
      continue;
    }
    std::vector<cl_device_id> device_ids(devices);
    if (api->GetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, devices, device_ids.data(), nullptr) !=
        CL_SUCCESS) {
      continue;
    }
    for (cl_device_id id : device_ids) {
      FoundDevice f;
      f.number = static_cast<unsigned>(found.size() + 1);
      f.platform = platform_name(*api, platform);
      f.name = text_info(*api, id, CL_DEVICE_NAME);
      cl_device_type type = 0;
      api->GetDeviceInfo(id, CL_DEVICE_TYPE, sizeof type, &type, nullptr);
      f.is_cpu = (type & CL_DEVICE_TYPE_CPU) != 0 && (type & CL_DEVICE_TYPE_GPU) == 0;
      if (use && !use(f.number, f.is_cpu)) {
        f.problem = "not used";
      } else if ((f.device = DeviceOpener::open(*api, platform, id, f.problem, f.build_log))) {
        if (!self_test(*f.device) || (measure && !measure_rate(*f.device))) {
          f.device.reset();
          f.problem = "failed its self-test";
        }
      }
      found.push_back(std::move(f));
    }
  }
  return found;
}

namespace {

// The self-test's message: 40 whole blocks and 60 bytes more, so that its
// padding takes two blocks.
constexpr uint64_t TEST_BODY_BLOCKS = 40;
constexpr uint64_t TEST_REST = 60;
constexpr uint64_t TEST_PIECE_BLOCKS = 16;  // runs over pieces of 16 blocks, the last one short
// The measure's runs: the fixed cost from the fastest of a few runs of a
// lane over a block; then lanes doubled from 32 over a piece of up to
// 1,024 blocks, shorter where a probe of 16 blocks shows the device too
// slow to run 32 lanes over it within a sixteenth of the time allowed.
// 2^19 lanes take 24 MiB, within the 128 MiB that OpenCL lets every
// device allocate at once.
constexpr unsigned MEASURE_FIXED_RUNS = 5;
constexpr size_t MEASURE_FIRST_LANES = 32;
constexpr size_t MEASURE_MAX_LANES = size_t{1} << 19;
constexpr uint64_t MEASURE_PIECE_BLOCKS = 1024;
constexpr uint64_t MEASURE_PROBE_BLOCKS = 16;
constexpr double MEASURE_SECONDS = 0.3;
// A doubling that gains less than a tenth on the best rate before it is
// run again, and counts at the faster of its two runs: one alone may be a
// core's hiccup (PoCL on 3 cores ran 256 lanes over 1,024 blocks in 11 ms,
// and 2 times in 5 in 16 to 17 ms). Two such doublings in a row:
// saturated. One alone may also be the groups' rounding over the cores
// (64 lanes are 8 groups of 8, 3 to each of 3 cores; 128 lanes 6 to each).
constexpr double MEASURE_GAIN = 1.1;
// Lanes of 16 kinds, one a change in each sixteenth of the piece (the
// first none, the odd ones two words), lane i of kind i % 16.
constexpr unsigned MEASURE_KINDS = 16;

// The message split as run() takes it: whole blocks in `body`, and the remaining bytes with MD5's
// padding in `tail`, of which the first tail_blocks * 64 bytes count.
struct TestMessage {
  std::vector<uint8_t> body;
  std::array<uint8_t, 128> tail{};
  unsigned tail_blocks = 0;
};

TestMessage test_message() {
  TestMessage m;
  const uint64_t len = TEST_BODY_BLOCKS * 64 + TEST_REST;
  m.body.resize(TEST_BODY_BLOCKS * 64);
  // A fixed seed for a xorshift generator, so that every self-test hashes the same bytes.
  uint32_t x = 0x2545F491;
  const auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<uint8_t>(x);
  };
  for (uint8_t& b : m.body) b = next();
  for (uint64_t i = 0; i < TEST_REST; ++i) m.tail[i] = next();
  m.tail[TEST_REST] = 0x80;
  // The padding needs one byte 0x80 and eight of length: 60 + 9 = 69 exceeds 64, so there are two
  // blocks.
  m.tail_blocks = TEST_REST + 9 > 64 ? 2 : 1;
  const uint64_t bits = len * 8;
  // The length in bits, low byte first, in the last 8 bytes: 2620 bytes are 20960 bits, 0x51E0, so
  // tail[120] is 0xE0 and tail[121] is 0x51.
  for (unsigned i = 0; i < 8; ++i) m.tail[m.tail_blocks * 64 - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  return m;
}

}  // namespace

bool self_test(LaneDevice& device) {
  const TestMessage m = test_message();
  const uint64_t tail_block = TEST_BODY_BLOCKS;
  const uint64_t all_blocks = TEST_BODY_BLOCKS + m.tail_blocks;
  // Lanes that begin at block 0 and at block 16, each changing one word of
  // one block: the first, within a piece, at a piece's end and start, the
  // last body block, each tail block; and one lane changing nothing. Then
  // lanes changing two words in a row (x and y): within a block, from a
  // piece's last word into the next piece, from the last body block into
  // the tail, from one tail block into the other, from a block before the
  // lane begins into its first, and with either xor 0.
  struct Case {
    uint64_t begin, block;
    uint32_t word, x, y;
  };
  const Case cases[] = {
      {0, 0, 0, 0x00000001, 0},  {0, 7, 5, 0x0000ff00, 0},   {0, 15, 15, 0xffff0000, 0},
      {0, 16, 3, 0x00ffff00, 0}, {0, 39, 9, 0x80000000, 0},  {0, 40, 14, 0x0000abcd, 0},
      {16, 16, 0, 0x12340000, 0}, {16, 31, 8, 0x00005678, 0}, {16, 32, 1, 0x00009a00, 0},
      {16, 40, 12, 0x0000ef01, 0}, {16, 41, 2, 0x00000100, 0}, {0, UINT64_MAX, 0, 0, 0},
      {0, 3, 6, 0x11000000, 0x00002233},  {0, 15, 15, 0xff000000, 0x000000ff},
      {0, 39, 15, 0x01000000, 0x00000302}, {16, 40, 15, 0x0a000000, 0x0000000b},
      {16, 15, 15, 0x55000000, 0x00000077}, {0, 20, 15, 0x0000ff00, 0},
      {0, 22, 4, 0, 0x00ff0000},
  };
  uint32_t at16[4];
  std::copy(std::begin(MD5_INITIAL_STATE), std::end(MD5_INITIAL_STATE), at16);
  md5_blocks_portable(at16, m.body.data(), 16);

  std::vector<DeviceLane> lanes;
  std::vector<std::array<uint32_t, 4>> expected;
  for (const Case& c : cases) {
    DeviceLane lane{};
    const uint32_t* start = c.begin == 0 ? MD5_INITIAL_STATE : at16;
    std::copy(start, start + 4, lane.state);
    lane.begin_block = c.begin;
    lane.change_block = c.block;
    lane.change_word = c.word;
    lane.change_xor = c.x;
    lane.change_xor_next = c.y;
    lanes.push_back(lane);
    // The portable kernel over the changed message, block by block.
    std::vector<uint8_t> message(m.body);
    message.insert(message.end(), m.tail.begin(), m.tail.begin() + m.tail_blocks * 64);
    // The word after the change is the next four bytes, in the next block
    // where the change is a block's last word.
    if (c.block < all_blocks) {
      const uint32_t xors[2] = {c.x, c.y};
      for (unsigned k = 0; k < 2; ++k) {
        const size_t at = c.block * 64 + (c.word + k) * 4;
        uint32_t w;
        std::memcpy(&w, &message[at], 4);
        w ^= xors[k];
        std::memcpy(&message[at], &w, 4);
      }
    }
    std::array<uint32_t, 4> s;
    std::copy(start, start + 4, s.begin());
    md5_blocks_portable(s.data(), message.data() + c.begin * 64, all_blocks - c.begin);
    expected.push_back(s);
  }
  for (uint64_t first = 0; first < TEST_BODY_BLOCKS; first += TEST_PIECE_BLOCKS) {
    DeviceRun run;
    run.bytes = m.body.data() + first * 64;
    run.first_block = first;
    run.blocks = std::min(TEST_PIECE_BLOCKS, TEST_BODY_BLOCKS - first);
    const bool last = first + run.blocks == TEST_BODY_BLOCKS;
    run.tail = m.tail.data();
    run.tail_block = tail_block;
    run.tail_blocks = last ? m.tail_blocks : 0;
    run.lanes = lanes;
    if (!device.run(run)) return false;
  }
  for (size_t i = 0; i < lanes.size(); ++i) {
    for (size_t k = 0; k < 4; ++k) {
      if (lanes[i].state[k] != expected[i][k]) return false;
    }
  }
  return true;
}

namespace {

// The measure's piece and, for each run length used, its lanes' kinds
// and where the portable kernel says each kind ends.
class Measure {
 public:
  explicit Measure(LaneDevice& device) : device_(device), piece_(MEASURE_PIECE_BLOCKS * 64) {
    uint32_t x = 0x6A09E667;
    for (uint8_t& b : piece_) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
  }

  // Runs `lanes` lanes over the first `blocks` blocks of the piece: the
  // seconds the run took, or a negative number on a fault or a lane that
  // differs from the portable kernel's.
  double run(size_t lanes, uint64_t blocks) {
    const std::vector<Kind>& kinds = kinds_for(blocks);
    std::vector<DeviceLane> many(lanes);
    for (size_t i = 0; i < lanes; ++i) many[i] = kinds[i % MEASURE_KINDS].lane;
    DeviceRun run;
    run.same_piece = sent_;
    run.bytes = piece_.data();
    run.blocks = blocks;
    run.lanes = many;
    const Clock::time_point start = Clock::now();
    if (!device_.run(run)) return -1;
    const double seconds = seconds_since(start);
    // The whole piece went with the first run, whatever its length.
    sent_ = sent_ || blocks == MEASURE_PIECE_BLOCKS;
    for (size_t i = 0; i < lanes; ++i) {
      if (!std::equal(many[i].state, many[i].state + 4, kinds[i % MEASURE_KINDS].end.begin())) {
        return -1;
      }
    }
    return seconds;
  }

 private:
  struct Kind {
    DeviceLane lane;
    std::array<uint32_t, 4> end;
  };

  const std::vector<Kind>& kinds_for(uint64_t blocks) {
    for (const auto& [length, kinds] : kinds_) {
      if (length == blocks) return kinds;
    }
    std::vector<Kind> kinds(MEASURE_KINDS);
    for (unsigned k = 0; k < MEASURE_KINDS; ++k) {
      DeviceLane& lane = kinds[k].lane;
      lane = DeviceLane{};
      std::copy(std::begin(MD5_INITIAL_STATE), std::end(MD5_INITIAL_STATE), lane.state);
      lane.change_block = k == 0 ? UINT64_MAX : k * blocks / MEASURE_KINDS;
      lane.change_word = (k * 5) % 16;
      lane.change_xor = 0x01010101u << (k % 8);
      lane.change_xor_next = k % 2 != 0 ? 0x00ff00ffu : 0;
      std::vector<uint8_t> message(piece_.begin(), piece_.begin() + static_cast<ptrdiff_t>(blocks * 64));
      if (k != 0) {
        const uint32_t xors[2] = {lane.change_xor, lane.change_xor_next};
        for (unsigned w = 0; w < 2; ++w) {
          const size_t at = lane.change_block * 64 + (lane.change_word + w) * 4;
          if (at >= message.size()) continue;
          uint32_t word;
          std::memcpy(&word, &message[at], 4);
          word ^= xors[w];
          std::memcpy(&message[at], &word, 4);
        }
      }
      std::copy(std::begin(MD5_INITIAL_STATE), std::end(MD5_INITIAL_STATE), kinds[k].end.begin());
      md5_blocks_portable(kinds[k].end.data(), message.data(), blocks);
    }
    kinds_.emplace_back(blocks, std::move(kinds));
    return kinds_.back().second;
  }

  LaneDevice& device_;
  std::vector<uint8_t> piece_;
  bool sent_ = false;
  std::vector<std::pair<uint64_t, std::vector<Kind>>> kinds_;
};

}  // namespace

bool measure_rate(LaneDevice& device) {
  const Clock::time_point start = Clock::now();
  Measure measure(device);
  // The first run sends the piece; the fixed cost is the fastest of the
  // runs after it.
  if (measure.run(1, MEASURE_PIECE_BLOCKS) < 0) return false;
  double fixed = 1e9;
  for (unsigned i = 0; i < MEASURE_FIXED_RUNS; ++i) {
    const double t = measure.run(1, 1);
    if (t < 0) return false;
    fixed = std::min(fixed, t);
  }
  const double probe = measure.run(MEASURE_FIRST_LANES, MEASURE_PROBE_BLOCKS);
  if (probe < 0) return false;
  uint64_t blocks = MEASURE_PIECE_BLOCKS;
  const double probe_block = std::max(0.0, probe - fixed) / MEASURE_PROBE_BLOCKS;
  while (blocks > MEASURE_PROBE_BLOCKS && double(blocks) * probe_block > MEASURE_SECONDS / 16) {
    blocks /= 2;
  }
  // The floor from the faster of two runs of the fewest lanes.
  double last = 1e9;
  for (int i = 0; i < 2; ++i) {
    const double t = measure.run(MEASURE_FIRST_LANES, blocks);
    if (t < 0) return false;
    last = std::min(last, t);
  }
  // A lane alone is never faster than the device full: a run whose fixed
  // cost, timed apart, hid its hashing (status asked by polling, under
  // Wine) still leaves a floor.
  const double floor = std::max(std::max(0.0, last - fixed) / double(blocks),
                                last / (double(MEASURE_FIRST_LANES) * double(blocks)));
  const auto rate_of = [&](size_t lanes, double seconds) {
    return double(lanes) * double(blocks) * 64 / seconds;
  };
  double best = rate_of(MEASURE_FIRST_LANES, last);
  // Each model so far sizes the next runs' launches.
  device.set_model(floor, best, fixed);
  unsigned flat = 0;  // doublings in a row that gained less than MEASURE_GAIN
  for (size_t lanes = 2 * MEASURE_FIRST_LANES; lanes <= MEASURE_MAX_LANES && flat < 2;
       lanes *= 2) {
    // The next run takes about twice the last.
    if (seconds_since(start) + 2 * last > MEASURE_SECONDS) break;
    last = measure.run(lanes, blocks);
    if (last < 0) return false;
    if (rate_of(lanes, last) < best * MEASURE_GAIN && seconds_since(start) + last < MEASURE_SECONDS) {
      const double again = measure.run(lanes, blocks);
      if (again < 0) return false;
      last = std::min(last, again);
    }
    const double rate = rate_of(lanes, last);
    flat = rate < best * MEASURE_GAIN ? flat + 1 : 0;
    best = std::max(best, rate);
    device.set_model(floor, best, fixed);
  }
  return true;
}

}  // namespace pairmend
