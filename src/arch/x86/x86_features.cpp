// Processor features, read once with CPUID (and XGETBV for the OS's side of
// AVX) and kept as a bitmask.
#include "arch/cpu_features.h"

#include <atomic>

#if defined(_MSC_VER)
#include <immintrin.h>
#include <intrin.h>
#elif defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace pairmend {

namespace {

constexpr uint32_t CACHE_FILLED = 1u << 31;

struct CpuidRegs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Leaf `leaf`, subleaf 0; all zero where the processor has no such leaf.
CpuidRegs cpuid(uint32_t leaf) {
  CpuidRegs r;
#if defined(_MSC_VER)
  int regs[4] = {};
  __cpuid(regs, 0);
  if (static_cast<uint32_t>(regs[0]) < leaf) return r;
  __cpuidex(regs, static_cast<int>(leaf), 0);
  r = {static_cast<uint32_t>(regs[0]), static_cast<uint32_t>(regs[1]),
       static_cast<uint32_t>(regs[2]), static_cast<uint32_t>(regs[3])};
#elif defined(__x86_64__) || defined(__i386__)
  if (static_cast<uint32_t>(__get_cpuid_max(0, nullptr)) < leaf) return r;
  __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
#else
  (void)leaf;
#endif
  return r;
}

// XCR0: which register states the OS saves and restores. Read only once
// CPUID has said that the OS has enabled XSAVE (OSXSAVE), else XGETBV faults.
uint64_t read_xcr0() {
#if defined(_MSC_VER)
  return _xgetbv(0);
#elif defined(__x86_64__) || defined(__i386__)
  uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (uint64_t{edx} << 32) | eax;
#else
  return 0;
#endif
}

uint32_t read_cpu_features() {
  uint32_t features = 0;
  const auto add = [&](CpuFeature f) { features |= static_cast<uint32_t>(f); };
  const CpuidRegs leaf0 = cpuid(0);
  const CpuidRegs leaf1 = cpuid(1);
  features |= core_kind(leaf0.ebx, leaf0.edx, leaf0.ecx, leaf1.eax);
  if (leaf1.ecx & (1u << 1)) add(CpuFeature::pclmulqdq);
  if (leaf1.ecx & (1u << 19)) add(CpuFeature::sse41);

  const bool osxsave = (leaf1.ecx & (1u << 27)) != 0;
  const bool avx = (leaf1.ecx & (1u << 28)) != 0;
  if (!osxsave || !avx) return features;
  const uint64_t xcr0 = read_xcr0();
  const bool os_saves_ymm = (xcr0 & 0x6) == 0x6;     // SSE and AVX state
  const bool os_saves_zmm = (xcr0 & 0xE6) == 0xE6;   // and opmask, ZMM0-15 upper, ZMM16-31
  const CpuidRegs leaf7 = cpuid(7);
  if (os_saves_ymm && (leaf7.ebx & (1u << 5))) add(CpuFeature::avx2);
  if (os_saves_zmm && (leaf7.ebx & (1u << 16))) add(CpuFeature::avx512f);
  // The wide carry-less multiply is VEX- or EVEX-encoded: ymm state at least.
  if (os_saves_ymm && (leaf7.ecx & (1u << 10))) add(CpuFeature::vpclmulqdq);
  return features;
}

std::atomic<uint32_t> cached_features{0};

}  // namespace

uint32_t core_kind(uint32_t vendor_ebx, uint32_t vendor_edx, uint32_t vendor_ecx, uint32_t leaf1_eax) {
  // AMD's processors from family 0x1A (Zen 5) on execute 512-bit operations
  // on four pipes. "AuthenticAMD" is spread over EBX, EDX, ECX.
  const bool amd = vendor_ebx == 0x68747541u && vendor_edx == 0x69746e65u && vendor_ecx == 0x444d4163u;
  const uint32_t base_family = (leaf1_eax >> 8) & 0xFu;
  const uint32_t family = base_family == 0xFu ? base_family + ((leaf1_eax >> 20) & 0xFFu) : base_family;
  return amd && family >= 0x1Au ? static_cast<uint32_t>(CpuFeature::zmm_four_pipes) : 0;
}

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
