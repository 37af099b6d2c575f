// CRC-32 throughput: every kernel of the kernel table that this processor
// runs, and zlib, over a buffer that stays in cache (1 MiB) and one that
// streams from memory (256 MiB).
#include "arch/dispatch.h"
#include "bench_data.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pairmend {
namespace {

constexpr size_t MIB = size_t{1} << 20;

// One buffer, filled once and shared by every benchmark; its largest use
// decides its size, and the 1 MiB runs read its first mebibyte.
std::span<const uint8_t> bench_bytes(size_t size) {
  static const std::vector<uint8_t> bytes = bench::pseudo_random_bytes(256 * MIB);
  return std::span<const uint8_t>(bytes).first(size);
}

template <typename Crc>
void run(benchmark::State& state, Crc crc) {
  const std::span<const uint8_t> data = bench_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc(data));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

void BM_crc32_kernel(benchmark::State& state, const Crc32KernelEntry& kernel) {
  if (!cpu_runs(kernel.needs)) {
    state.SkipWithError("processor lacks this kernel");
    return;
  }
  run(state, [&](std::span<const uint8_t> d) { return kernel.update(0, d.data(), d.size()); });
}

void BM_crc32_zlib(benchmark::State& state) {
  run(state, [](std::span<const uint8_t> d) {
    return crc32(0L, d.data(), static_cast<uInt>(d.size()));
  });
}

[[maybe_unused]] const bool registered = [] {
  for (const Crc32KernelEntry& kernel : crc32_kernels()) {
    benchmark::RegisterBenchmark((std::string("BM_crc32/") + kernel.name).c_str(), BM_crc32_kernel,
                                 kernel)
        ->Arg(1 * MIB)
        ->Arg(256 * MIB);
  }
  return true;
}();

BENCHMARK(BM_crc32_zlib)->Arg(1 * MIB)->Arg(256 * MIB);

}  // namespace
}  // namespace pairmend

BENCHMARK_MAIN();
