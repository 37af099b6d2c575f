// Processor features, read once with CPUID and kept as a bitmask.
#include "platform/platform.h"

#include <atomic>

#if defined(_MSC_VER)
#include <intrin.h>
#elif defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace pairmend {

namespace {

constexpr uint32_t CACHE_FILLED = 1u << 31;

// Only SSE-class instructions are used (no AVX), so there is no extended
// register state whose OS support would need checking.
uint32_t read_cpu_features() {
  uint32_t features = 0;
  uint32_t ecx = 0;
#if defined(_MSC_VER)
  int regs[4] = {};
  __cpuid(regs, 0);
  if (regs[0] >= 1) {
    __cpuid(regs, 1);
    ecx = static_cast<uint32_t>(regs[2]);
  }
#elif defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx_out = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx_out, &edx)) ecx = ecx_out;
#endif
  if (ecx & (1u << 1)) features |= static_cast<uint32_t>(CpuFeature::pclmulqdq);
  if (ecx & (1u << 19)) features |= static_cast<uint32_t>(CpuFeature::sse41);
  return features;
}

std::atomic<uint32_t> cached_features{0};

}  // namespace

bool cpu_has(CpuFeature feature) {
  uint32_t features = cached_features.load(std::memory_order_relaxed);
  if (!(features & CACHE_FILLED)) {
    // Two threads may both read CPUID the first time; they store the same value.
    features = read_cpu_features() | CACHE_FILLED;
    cached_features.store(features, std::memory_order_relaxed);
  }
  return (features & static_cast<uint32_t>(feature)) != 0;
}

}  // namespace pairmend
