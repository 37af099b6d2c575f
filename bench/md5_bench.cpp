// MD5 throughput of Md5Context against OpenSSL's (hand-written assembly on
// most machines) over the same buffers in the same run, and of every MD5
// lane kernel this processor has, on one thread: bytes hashed per lane,
// summed over the lanes, to set against Md5Context's single stream.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/dispatch.h"
#include "bench_data.h"
#include "md5/md5.h"

namespace {

void BM_Md5Context(benchmark::State& state) {
  const std::vector<uint8_t> data = pairmend::bench::pseudo_random_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    pairmend::Md5Context context{};
    context.consume(data);
    benchmark::DoNotOptimize(pairmend::compute(context));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSslMd5(benchmark::State& state) {
  const std::vector<uint8_t> data = pairmend::bench::pseudo_random_bytes(static_cast<size_t>(state.range(0)));
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    if (EVP_DigestInit_ex(context, EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(context, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context, digest, nullptr) != 1) {
      state.SkipWithError("OpenSSL MD5 failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One batch over the whole buffer, every lane changing a word of the first
// block: the shape of the confirmation's work.
void BM_Md5Lanes(benchmark::State& state, const pairmend::Md5LanesKernelEntry& kernel) {
  if (!pairmend::cpu_runs(kernel.needs)) {
    state.SkipWithError("processor lacks this kernel");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> data = pairmend::bench::pseudo_random_bytes(size + 64);
  const unsigned lanes = kernel.lanes;
  std::vector<uint64_t> change_block(lanes, 0);
  std::vector<uint32_t> change_word(lanes), change_xor(lanes);
  for (unsigned i = 0; i < lanes; ++i) {
    change_word[i] = i % 16;
    change_xor[i] = i + 1;
  }
  std::vector<uint32_t> out(4 * size_t{lanes});
  pairmend::Md5LaneBatch batch{};
  batch.body = data.data();
  batch.body_blocks = size / 64;
  batch.tail = data.data() + size;  // stands in for the padding; same work
  batch.tail_blocks = 1;
  batch.start[0] = 0x67452301;
  batch.change_block = change_block.data();
  batch.change_word = change_word.data();
  batch.change_xor = change_xor.data();
  batch.out = out.data();
  for (auto _ : state) {
    kernel.run(&batch);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * lanes);
  state.SetLabel("bytes summed over " + std::to_string(lanes) + " lanes");
}

[[maybe_unused]] const bool registered = [] {
  for (const auto& kernel : pairmend::md5_lanes_kernels()) {
    benchmark::RegisterBenchmark((std::string("BM_Md5Lanes/") + kernel.name).c_str(), BM_Md5Lanes,
                                 kernel)
        ->Arg(1 << 20)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

BENCHMARK(BM_Md5Context)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslMd5)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
