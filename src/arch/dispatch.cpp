#include "arch/dispatch.h"

#include <string_view>

#include "arch/cpu_features.h"

namespace pairmend {

namespace {

constexpr uint32_t bits(CpuFeature f) { return static_cast<uint32_t>(f); }

// A kernel left out of the build (PAIRMEND_NO_...) is left out here too.
constexpr uint32_t VPCLMUL_NEEDS =
    bits(CpuFeature::vpclmulqdq) | bits(CpuFeature::pclmulqdq) | bits(CpuFeature::sse41);

constexpr Crc32KernelEntry CRC32_KERNELS[] = {
#ifndef PAIRMEND_NO_AVX512
    {"vpclmul_avx512", crc32_vpclmul_avx512, VPCLMUL_NEEDS | bits(CpuFeature::avx512f)},
#endif
#ifndef PAIRMEND_NO_AVX2
    {"vpclmul_avx2", crc32_vpclmul_avx2, VPCLMUL_NEEDS | bits(CpuFeature::avx2)},
#endif
#ifndef PAIRMEND_NO_PCLMUL
    {"pclmul", crc32_pclmul, bits(CpuFeature::pclmulqdq) | bits(CpuFeature::sse41)},
#endif
    {"portable", crc32_portable, 0},
};

// One stream of MD5 has no vector kernel: each step waits on the one
// before, so wider registers would not help it.
constexpr Md5BlocksKernelEntry MD5_BLOCKS_KERNELS[] = {
    {"portable", md5_blocks_portable, 0},
};

// Each narrow kernel sits after its wider partner, which needs the same
// features, so it is never the one chosen for the bulk of the work.
constexpr Md5LanesKernelEntry MD5_LANES_KERNELS[] = {
#ifndef PAIRMEND_NO_AVX512
    {"avx512_wide", md5_lanes_avx512_wide, MD5_LANES_AVX512_WIDE, bits(CpuFeature::avx512f),
     bits(CpuFeature::zmm_four_pipes), "avx512"},
    {"avx512", md5_lanes_avx512, MD5_LANES_AVX512, bits(CpuFeature::avx512f), 0, "avx512_narrow"},
    {"avx512_narrow", md5_lanes_avx512_narrow, MD5_LANES_AVX512_NARROW, bits(CpuFeature::avx512f)},
#endif
#ifndef PAIRMEND_NO_AVX2
    {"avx2", md5_lanes_avx2, MD5_LANES_AVX2, bits(CpuFeature::avx2), 0, "avx2_narrow"},
    {"avx2_narrow", md5_lanes_avx2_narrow, MD5_LANES_AVX2_NARROW, bits(CpuFeature::avx2)},
#endif
    {"portable", md5_lanes_portable, MD5_LANES_PORTABLE, 0},
};

template <class Entry, size_t N>
const Entry& first_supported(const Entry (&entries)[N]) {
  for (const Entry& e : entries) {
    if (cpu_runs(e.needs | e.suits)) return e;
  }
  return entries[N - 1];
}

}  // namespace

bool cpu_runs(uint32_t needs) {
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((needs & bit) && !cpu_has(static_cast<CpuFeature>(bit))) return false;
  }
  return true;
}

const KernelTable& kernels() {
  static const KernelTable table{first_supported(CRC32_KERNELS), first_supported(MD5_BLOCKS_KERNELS),
                                 first_supported(MD5_LANES_KERNELS)};
  return table;
}

const Md5LanesKernelEntry& narrower_lanes_kernel(const Md5LanesKernelEntry& kernel) {
  if (kernel.narrower == nullptr) return kernel;
  for (const Md5LanesKernelEntry& e : MD5_LANES_KERNELS) {
    if (std::string_view(e.name) == kernel.narrower) return e;
  }
  return kernel;
}

std::span<const Crc32KernelEntry> crc32_kernels() { return CRC32_KERNELS; }
std::span<const Md5BlocksKernelEntry> md5_blocks_kernels() { return MD5_BLOCKS_KERNELS; }
std::span<const Md5LanesKernelEntry> md5_lanes_kernels() { return MD5_LANES_KERNELS; }

}  // namespace pairmend
