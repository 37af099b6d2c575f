// Predicted sweep times, from the scheduler's own model rather than from
// any device: for files of 1 GiB, 4 GiB, 4.7 GB (a DVD image) and 25 GB
// (a Blu-ray), with L/131072 candidates at seeded random offsets as a
// random file's aligned pairs fall, the sweep is run chunk by chunk in
// virtual time, each chunk's lanes divided by split_chunk among the
// participants' true costs (chunk_split.h) and the chunk as long as its
// slowest. Prints one table: for each modelled GPU, the time with two
// AVX-512 cores beside it, the GPU alone, the two cores alone, and the
// share of the lane-bytes the GPU took; then the RTX 4090's figure by the
// formula the README used before, max(lanes' work / its rate, L / one
// lane's rate), beside the model's. No arguments:
//
//   device_predictions
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "confirm/chunk_split.h"
#include "confirm/file_pass.h"

namespace pairmend {
namespace {

// One candidate per 128 KiB of a random file: one pattern in 65,536 at
// each even offset fits a given CRC-32 change by chance.
constexpr uint64_t CANDIDATE_SPACING = uint64_t{1} << 17;

// A GPU's lane runs at about 150 MB/s whatever the device (each MD5 step
// is four dependent operations); a chunk costs 0.2 ms to send and launch.
constexpr double LANE_RATE = 150e6;
LaneCost gpu(double throughput) { return {64 / LANE_RATE, throughput, 0.2e-3, 1, false}; }

// Two Zen 5 cores with AVX-512, 25 GB/s of lanes each, 64 lanes a batch,
// modelled as the sweep's schedule models its workers: one batch on one
// core is the least a chunk costs them.
constexpr double CORE_RATE = 25e9;
constexpr uint64_t CORE_BATCH = 64;
LaneCost two_cores() { return {CORE_BATCH * 64 / CORE_RATE, 2 * CORE_RATE, 0, CORE_BATCH, false}; }

struct File {
  const char* name;
  uint64_t bytes;
  std::vector<uint64_t> live;    // lanes under way in each chunk
  std::vector<uint64_t> blocks;  // each chunk's 64-byte blocks
  uint64_t candidates = 0;
  double work = 0;  // lane-bytes: each lane from its checkpoint to the end
};

// Each candidate's lane starts at the checkpoint before it and runs to the
// file's end; a lane that starts part way through a chunk counts as a
// whole one there (at most 4 MiB of a lane's hundreds of MiB).
File file(const char* name, uint64_t bytes, uint64_t seed) {
  File f{name, bytes, {}, {}, bytes / CANDIDATE_SPACING, 0};
  const uint64_t chunks = (bytes + SWEEP_CHUNK_BYTES - 1) / SWEEP_CHUNK_BYTES;
  f.live.assign(chunks, 0);
  std::mt19937_64 gen(seed);
  for (uint64_t i = 0; i < f.candidates; ++i) {
    const uint64_t checkpoint = gen() % bytes / MD5_CHECKPOINT_BYTES * MD5_CHECKPOINT_BYTES;
    f.work += double(bytes - checkpoint);
    ++f.live[checkpoint / SWEEP_CHUNK_BYTES];
  }
  for (uint64_t c = 0; c < chunks; ++c) {
    if (c > 0) f.live[c] += f.live[c - 1];
    const uint64_t size = std::min(SWEEP_CHUNK_BYTES, bytes - c * SWEEP_CHUNK_BYTES);
    f.blocks.push_back((size + 63) / 64);
  }
  return f;
}

struct Sweep {
  double seconds = 0;
  double first_share = 0;  // the first participant's part of the lane-bytes
};

Sweep sweep(const File& f, std::span<const LaneCost> participants) {
  Sweep s;
  double first = 0, all = 0;
  for (size_t c = 0; c < f.live.size(); ++c) {
    const ChunkSplit split = split_chunk(participants, f.live[c], f.blocks[c]);
    s.seconds += split.seconds;
    first += double(split.lanes[0]) * double(f.blocks[c]);
    all += double(f.live[c]) * double(f.blocks[c]);
  }
  s.first_share = all > 0 ? first / all : 0;
  return s;
}

std::string duration(double seconds) {
  char text[32];
  if (seconds < 90) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else if (seconds < 90 * 60) {
    std::snprintf(text, sizeof text, "%.1f min", seconds / 60);
  } else {
    std::snprintf(text, sizeof text, "%.1f h", seconds / 3600);
  }
  return text;
}

int run() {
  struct Gpu {
    const char* name;
    double throughput;
  };
  const Gpu gpus[] = {
      {"RTX 4090", 6.5e12}, {"H100", 3.7e12}, {"RTX 3090", 2.9e12}, {"RX 6800", 1.8e12}};
  const std::vector<File> files = {file("1 GiB", uint64_t{1} << 30, 1),
                                   file("4 GiB", uint64_t{4} << 30, 2),
                                   file("4.7 GB", 4'700'000'000, 3),
                                   file("25 GB", 25'000'000'000, 4)};
  const LaneCost cores = two_cores();
  std::printf("%-7s %10s %11s  %-9s %13s %11s %13s %10s\n", "file", "candidates", "lanes' TB",
              "GPU", "with 2 cores", "GPU alone", "2 cores alone", "GPU share");
  for (const File& f : files) {
    const LaneCost cores_alone[] = {cores};
    const double cores_seconds = sweep(f, cores_alone).seconds;
    for (const Gpu& g : gpus) {
      const LaneCost both[] = {gpu(g.throughput), cores};
      const LaneCost alone[] = {gpu(g.throughput)};
      const Sweep shared = sweep(f, both);
      std::printf("%-7s %10llu %11.1f  %-9s %13s %11s %13s %9.1f%%\n", f.name,
                  static_cast<unsigned long long>(f.candidates), f.work / 1e12, g.name,
                  duration(shared.seconds).c_str(), duration(sweep(f, alone).seconds).c_str(),
                  duration(cores_seconds).c_str(), 100 * shared.first_share);
    }
  }
  std::printf("\nRTX 4090 alone, by the formula before: max(lanes' work / 6.5 TB/s, L / 150 MB/s)\n");
  for (const File& f : files) {
    if (f.bytes < 4'700'000'000) continue;
    const double before = std::max(f.work / gpus[0].throughput, double(f.bytes) / LANE_RATE);
    const LaneCost alone[] = {gpu(gpus[0].throughput)};
    const LaneCost both[] = {gpu(gpus[0].throughput), cores};
    std::printf("%-7s before %s, the model %s alone, %s with 2 cores\n", f.name,
                duration(before).c_str(), duration(sweep(f, alone).seconds).c_str(),
                duration(sweep(f, both).seconds).c_str());
  }
  return 0;
}

}  // namespace
}  // namespace pairmend

int main() { return pairmend::run(); }
