// One sweep of a random file in memory, on a pool of the processor's
// workers and the OpenCL devices named, timed; for bench/figures.py
// --devices, which runs it on PoCL's devices with the workers and the
// devices on cores of their own. The file is random, its candidates are
// aligned pairs at random even offsets, and the target is the file with
// the middle one of them applied, so that exactly one matches. Prints one
// JSON object:
//
//   device_runs MIB CANDIDATES WORKERS DEVICES CPU_LANES
//
// DEVICES is a comma-separated list of device numbers as
// pairmend-apply --devices lists them, or "none"; CPU_LANES is 1 where
// the workers hash beside the devices, 0 where they take over only from
// devices that fault.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "confirm/batch_plan.h"
#include "confirm/file_pass.h"
#include "confirm/sweep.h"
#include "crc/crc32.h"
#include "device/lane_device.h"
#include "md5/md5.h"
#include "parallel/worker_pool.h"
#include "platform/platform.h"

namespace pairmend {
namespace {

int run(int argc, char** argv) {
  platform_init();
  if (argc != 6) {
    std::fprintf(stderr, "usage: device_runs MIB CANDIDATES WORKERS DEVICES CPU_LANES\n");
    return 64;
  }
  const uint64_t len = std::strtoull(argv[1], nullptr, 10) << 20;
  const size_t count = std::strtoull(argv[2], nullptr, 10);
  const unsigned workers = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  const std::string wanted = argv[4];
  const bool cpu_lanes = std::strcmp(argv[5], "1") == 0;
  if (len == 0 || count == 0 || workers == 0) return 64;

  std::mt19937_64 random(len ^ count);
  std::vector<uint8_t> data(len);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(&data[i], &word, 8);
  }
  std::vector<Burst> candidates;
  for (size_t i = 0; i < count; ++i) {
    candidates.push_back({random() % (len / 2) * 2, static_cast<uint32_t>(random() % 0xffff + 1)});
  }
  std::sort(candidates.begin(), candidates.end());
  const Burst& real = candidates[count / 2];
  std::vector<uint8_t> intact = data;
  intact[real.offset] ^= static_cast<uint8_t>(real.error);
  intact[real.offset + 1] ^= static_cast<uint8_t>(real.error >> 8);
  Md5Context context;
  context.consume(intact);
  const Md5Digest target = compute(context);
  intact.clear();
  intact.shrink_to_fit();

  std::vector<FoundDevice> found;
  SweepKernels kernels;
  kernels.cpu_lanes = cpu_lanes;
  if (wanted != "none") {
    found = find_lane_devices();
    for (size_t at = 0; at < wanted.size();) {
      const size_t comma = std::min(wanted.find(',', at), wanted.size());
      const unsigned number = static_cast<unsigned>(std::stoul(wanted.substr(at, comma - at)));
      if (number == 0 || number > found.size() || !found[number - 1].device) {
        std::fprintf(stderr, "device_runs: no usable device %u\n", number);
        return 1;
      }
      kernels.devices.push_back(found[number - 1].device.get());
      at = comma + 1;
    }
  }

  WorkerPool pool(workers);
  size_t next = 0;
  const ChunkSource source{[&](uint8_t* into, uint64_t want) {
                             const uint64_t n = std::min<uint64_t>(want, data.size() - next);
                             std::memcpy(into, data.data() + next, n);
                             next += n;
                             return n;
                           },
                           [] { return true; }};
  const auto started = std::chrono::steady_clock::now();
  FilePass pass(source, len, crc32_of(data));
  const unsigned lanes = kernels.wide->lanes;
  const auto batches = plan_batches(len, MD5_CHECKPOINT_BYTES, candidates, lanes,
                                    kernels.narrow->lanes, workers);
  const std::vector<Match> matches =
      sweep_candidates(pass, candidates, batches, target, pool, kernels);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  uint64_t work = 0;
  for (const Burst& c : candidates) work += len - c.offset / MD5_CHECKPOINT_BYTES * MD5_CHECKPOINT_BYTES;
  std::printf("{\"seconds\": %.6f, \"lane_bytes\": %llu, \"matches\": %zu, \"match\": %llu}\n",
              seconds, static_cast<unsigned long long>(work), matches.size(),
              static_cast<unsigned long long>(matches.empty() ? 0 : matches.front().offset));
  return matches.size() == 1 && matches.front().offset == real.offset ? 0 : 1;
}

}  // namespace
}  // namespace pairmend

int main(int argc, char** argv) { return pairmend::run(argc, argv); }
