// What the processor can run, for the kernel table. The probe itself is
// per architecture (arch/x86/x86_features.cpp).
#pragma once

#include <cstdint>

namespace pairmend {

// Processor features, read once and then answered from a cache. The AVX
// features count only where the OS also saves their registers on a thread
// switch; otherwise the first AVX instruction would fault.
enum class CpuFeature : uint32_t {
  pclmulqdq = 1u << 0,
  sse41 = 1u << 1,
  avx2 = 1u << 2,
  avx512f = 1u << 3,
  vpclmulqdq = 1u << 4,
  // Not an instruction set but a kind of core: four 512-bit pipes with
  // 2-cycle latency (AMD Zen 5 and later), where the MD5 lanes need more
  // interleaved registers than on cores with two pipes of 1-cycle latency.
  zmm_four_pipes = 1u << 5,
};
bool cpu_has(CpuFeature feature);

// The bits of the kinds of core (zmm_four_pipes) that CPUID's vendor text
// (leaf 0: EBX, EDX, ECX) and processor signature (leaf 1: EAX) name. The
// probe's own reading of them, apart so that tests can name other cores.
uint32_t core_kind(uint32_t vendor_ebx, uint32_t vendor_edx, uint32_t vendor_ecx, uint32_t leaf1_eax);

}  // namespace pairmend
