#include "device/lane_device.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "arch/kernels.h"
#include "arch/md5_constants.h"

namespace pairmend {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class T>
bool set_arg(const OpenClApi& api, cl_kernel kernel, cl_uint index, const T& value) {
  return api.SetKernelArg(kernel, index, sizeof value, &value) == CL_SUCCESS;
}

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
    d->queue_ = api.CreateCommandQueue(d->context_, id, 0, &error);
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
    return d;
  }
};

LaneDevice::~LaneDevice() {
  // A lost device may never answer again; what it holds goes with the
  // process.
  if (faulted_ || !api_) return;
  if (queue_) api_->Finish(queue_);
  for (cl_mem buffer : {piece_, tail_, lanes_}) {
    if (buffer) api_->ReleaseMemObject(buffer);
  }
  if (kernel_) api_->ReleaseKernel(kernel_);
  if (program_) api_->ReleaseProgram(program_);
  if (queue_) api_->ReleaseCommandQueue(queue_);
  if (context_) api_->ReleaseContext(context_);
}

bool LaneDevice::ensure(cl_mem& buffer, size_t& capacity, size_t bytes, cl_mem_flags flags) {
  if (bytes <= capacity) return true;
  if (buffer) api_->ReleaseMemObject(buffer);
  buffer = nullptr;
  capacity = 0;
  cl_int error = CL_SUCCESS;
  buffer = api_->CreateBuffer(context_, flags, bytes, nullptr, &error);
  if (error != CL_SUCCESS) return false;
  capacity = bytes;
  return true;
}

bool LaneDevice::launch(cl_uint from, cl_uint to, bool with_tail, const DeviceRun& run,
                        size_t count) {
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
  if (!args) return false;
  const size_t global = (count + 63) / 64 * 64;
  cl_event done = nullptr;
  const Clock::time_point start = Clock::now();
  if (api_->EnqueueNDRangeKernel(queue_, kernel_, 1, nullptr, &global, nullptr, 0, nullptr,
                                 &done) != CL_SUCCESS) {
    return false;
  }
  api_->Flush(queue_);
  // Waits by asking, so that a launch that never ends is given up on.
  const double work = double(count) * double(to - from + tail_blocks) * 64;
  const double limit = std::max(DEVICE_TIMEOUT_FLOOR_SECONDS,
                                DEVICE_TIMEOUT_FACTOR * (rate_ > 0 ? work / rate_ : 1.0));
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    cl_int status = 1;
    if (api_->GetEventInfo(done, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status,
                           nullptr) != CL_SUCCESS ||
        status < 0) {
      return false;
    }
    if (status == CL_COMPLETE) break;
    if (seconds_since(start) > limit) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
  api_->ReleaseEvent(done);
  const double elapsed = seconds_since(start);
  if (elapsed > 0 && work > 0) {
    const double measured = work / elapsed;
    rate_ = rate_ > 0 ? 0.5 * rate_ + 0.5 * measured : measured;
  }
  return true;
}

bool LaneDevice::run(const DeviceRun& run) {
  if (faulted_) return false;
  const size_t count = run.lanes.size();
  if (count == 0) return true;
  const size_t piece_bytes = static_cast<size_t>(run.blocks * 64);
  const size_t lane_bytes = count * sizeof(DeviceLane);
  const auto fault = [&] {
    faulted_ = true;
    return false;
  };
  const size_t piece_capacity = piece_capacity_;
  if (!ensure(piece_, piece_capacity_, std::max<size_t>(piece_bytes, 64), CL_MEM_READ_ONLY) ||
      !ensure(tail_, tail_capacity_, 128, CL_MEM_READ_ONLY) ||
      !ensure(lanes_, lanes_capacity_, lane_bytes, CL_MEM_READ_WRITE)) {
    return fault();
  }
  const bool held = run.same_piece && run.bytes == piece_from_ && piece_bytes <= piece_held_ &&
                    piece_capacity == piece_capacity_;
  if (!held) {
    piece_held_ = 0;
    if (piece_bytes > 0 &&
        api_->EnqueueWriteBuffer(queue_, piece_, CL_TRUE, 0, piece_bytes, run.bytes, 0, nullptr,
                                 nullptr) != CL_SUCCESS) {
      return fault();
    }
    piece_held_ = piece_bytes;
    piece_from_ = run.bytes;
  }
  if (run.tail_blocks > 0 &&
      api_->EnqueueWriteBuffer(queue_, tail_, CL_TRUE, 0, size_t{run.tail_blocks} * 64, run.tail,
                               0, nullptr, nullptr) != CL_SUCCESS) {
    return fault();
  }
  if (api_->EnqueueWriteBuffer(queue_, lanes_, CL_TRUE, 0, lane_bytes, run.lanes.data(), 0,
                               nullptr, nullptr) != CL_SUCCESS) {
    return fault();
  }
  // Launches over consecutive block ranges, each sized by the rate so far.
  const uint64_t total = run.blocks;
  uint64_t from = 0;
  do {
    const double blocks_in_time =
        rate_ > 0 ? DEVICE_LAUNCH_SECONDS * rate_ / (double(count) * 64) : 16.0;
    const uint64_t step = std::clamp<uint64_t>(static_cast<uint64_t>(blocks_in_time), 1,
                                               std::max<uint64_t>(total - from, 1));
    const uint64_t to = std::min(total, from + step);
    if (!launch(static_cast<cl_uint>(from), static_cast<cl_uint>(to), to == total, run, count)) {
      return fault();
    }
    from = to;
  } while (from < total);
  // Read into a copy, so that a failed read leaves the lanes as they were.
  std::vector<DeviceLane> out(count);
  if (api_->EnqueueReadBuffer(queue_, lanes_, CL_TRUE, 0, lane_bytes, out.data(), 0, nullptr,
                              nullptr) != CL_SUCCESS) {
    return fault();
  }
  std::copy(out.begin(), out.end(), run.lanes.begin());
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
constexpr size_t RATE_LANES = 2048;
constexpr uint64_t RATE_PIECE_BLOCKS = 1024;
constexpr double RATE_SECONDS = 0.2;

struct TestMessage {
  std::vector<uint8_t> body;
  std::array<uint8_t, 128> tail{};
  unsigned tail_blocks = 0;
};

TestMessage test_message() {
  TestMessage m;
  const uint64_t len = TEST_BODY_BLOCKS * 64 + TEST_REST;
  m.body.resize(TEST_BODY_BLOCKS * 64);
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
  m.tail_blocks = TEST_REST + 9 > 64 ? 2 : 1;
  const uint64_t bits = len * 8;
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

bool measure_rate(LaneDevice& device) {
  // Many lanes over one piece, from a few blocks up, four times as many
  // each round, so that each round's launches are sized by the rate so
  // far; a slow device stops early, once RATE_SECONDS have passed.
  DeviceLane lane{};
  std::copy(std::begin(MD5_INITIAL_STATE), std::end(MD5_INITIAL_STATE), lane.state);
  lane.change_block = UINT64_MAX;
  std::vector<DeviceLane> many(RATE_LANES, lane);
  const std::vector<uint8_t> piece(RATE_PIECE_BLOCKS * 64, 0x5A);
  const Clock::time_point start = Clock::now();
  for (uint64_t blocks = 16; blocks <= RATE_PIECE_BLOCKS; blocks *= 4) {
    DeviceRun run;
    run.same_piece = blocks > 16;
    run.bytes = piece.data();
    run.blocks = blocks;
    run.lanes = many;
    if (!device.run(run)) return false;
    if (seconds_since(start) > RATE_SECONDS) break;
  }
  return true;
}

}  // namespace pairmend
