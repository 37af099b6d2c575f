// MD5 throughput of Md5Context against OpenSSL's (hand-written assembly on
// most machines) over the same buffers in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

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

BENCHMARK(BM_Md5Context)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslMd5)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
