// The CRC search: the pattern table build, and the offset scan in offsets
// per second, on one thread (per core) and on the whole pool, with the
// one-chain walk that the scan replaced measured alongside; and the burst
// scan of each shape on one thread, against the same aligned scan.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "crc/poly.h"
#include "search/burst_scan.h"
#include "search/pattern_table.h"
#include "search/scan.h"

namespace pairmend {
namespace {

constexpr uint64_t LEN = uint64_t{64} << 20;
constexpr uint32_t SYNDROME = 0x1badb002u;  // an arbitrary non-zero syndrome

void BM_BuildPatternTable(benchmark::State& state) {
  for (auto _ : state) {
    PatternTable table = build_pattern_table(LEN);
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * PATTERN_COUNT);
}
BENCHMARK(BM_BuildPatternTable)->Unit(benchmark::kMillisecond);

void BM_ScanOneThread(benchmark::State& state) {
  const PatternTable table = build_pattern_table(LEN);
  for (auto _ : state) {
    for (uint64_t start = 0; start < LEN; start += SCAN_CHUNK) {
      auto found = scan_task(start, LEN, SYNDROME, table);
      benchmark::DoNotOptimize(found);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * LEN));
  state.SetLabel("items = offsets");
}
BENCHMARK(BM_ScanOneThread)->Unit(benchmark::kMillisecond);

// The scan before chains: one shifted syndrome, one zero-byte step and one
// full lookup at a time, over the same tasks and the same map.
// BM_ScanOneThread over this is what the chains, the x^16 step and the
// filter gain together. Both time the CPU of the one thread that runs them.
std::vector<Candidate> one_chain_task(uint64_t start, uint32_t syndrome,
                                      const PatternTable& table) {
  const uint64_t end = std::min(LEN, start + SCAN_CHUNK);
  uint32_t shifted_syndrome = mul_x8n(syndrome, start);
  std::vector<Candidate> found;
  for (uint64_t a = start; a < end; a += 2) {
    if (const auto pattern = table.find(shifted_syndrome)) found.push_back(Candidate{a, *pattern});
    shifted_syndrome = zero_byte_step(zero_byte_step(shifted_syndrome));
  }
  return found;
}

void BM_ScanOneChainWalk(benchmark::State& state) {
  const PatternTable table = build_pattern_table(LEN);
  for (auto _ : state) {
    for (uint64_t start = 0; start < LEN; start += SCAN_CHUNK) {
      auto found = one_chain_task(start, SYNDROME, table);
      benchmark::DoNotOptimize(found);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * LEN));
  state.SetLabel("items = offsets");
}
BENCHMARK(BM_ScanOneChainWalk)->Unit(benchmark::kMillisecond);

void BM_ScanPool(benchmark::State& state) {
  const PatternTable table = build_pattern_table(LEN);
  for (auto _ : state) {
    auto found = scan_offsets(LEN, SYNDROME, table);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * LEN));
  state.SetLabel("items = offsets, " + std::to_string(default_worker_pool().thread_count()) +
                 " workers");
}
BENCHMARK(BM_ScanPool)->Unit(benchmark::kMillisecond)->UseRealTime();

// The burst scan of one whole shape, over the same offsets in tasks on the
// calling thread, as BM_ScanOneThread. `up_to_4` is every shape at once:
// its pass finds the candidates of all of them, about one per offset.
void BM_BurstScanOneThread(benchmark::State& state) {
  const auto shape = static_cast<DamageShape>(state.range(0));
  std::vector<Burst> out(BURST_CHUNK);
  for (auto _ : state) {
    for (uint64_t start = 0; start < LEN; start += BURST_CHUNK) {
      const size_t n = scan_burst_range(start, std::min(LEN, start + BURST_CHUNK), LEN, SYNDROME,
                                        {shape, std::nullopt}, out.data());
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * LEN));
  state.SetLabel("items = offsets");
}
BENCHMARK(BM_BurstScanOneThread)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// `up_to_4` as a caller takes it, window by window of 1 Mi offsets through
// scan_bursts on a pool of one worker: the tasks' lists joined into each
// window's, a record copied once more per offset; into a new list per
// window (0) or into the same one (1).
void BM_BurstScanWindows(benchmark::State& state) {
  WorkerPool one(1);
  constexpr uint64_t WINDOW = uint64_t{1} << 20;
  const BurstQuery all = {DamageShape::up_to_4, std::nullopt};
  std::vector<Burst> reused;
  for (auto _ : state) {
    for (uint64_t begin = 0; begin < LEN; begin += WINDOW) {
      const uint64_t end = std::min(LEN, begin + WINDOW);
      if (state.range(0) != 0) {
        scan_bursts(LEN, SYNDROME, all, begin, end, reused, one);
        benchmark::DoNotOptimize(reused);
      } else {
        auto found = scan_bursts(LEN, SYNDROME, all, begin, end, one);
        benchmark::DoNotOptimize(found);
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * LEN));
  state.SetLabel("items = offsets, windows of 1 Mi");
}
BENCHMARK(BM_BurstScanWindows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MulX8n(benchmark::State& state) {
  uint32_t v = SYNDROME;
  uint64_t n = 0x123456789abcdefull;
  for (auto _ : state) {
    v = mul_x8n(v, n++);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_MulX8n);

}  // namespace
}  // namespace pairmend

BENCHMARK_MAIN();
