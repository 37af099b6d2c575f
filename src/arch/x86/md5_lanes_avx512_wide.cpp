// The AVX-512 MD5 lane kernel for cores with four 512-bit pipes of 2-cycle
// latency (AMD Zen 5). An MD5 step is a chain of four dependent operations
// (round function, add, rotate, add): 8 cycles there, while the step's 5
// operations need 1.25 cycles of the four pipes, so four interleaved
// registers leave the pipes waiting. Six fill them better and still fit
// the 32 registers with the step's temporaries: measured on Zen 5, 27.1
// GB/s of lane-bytes against 22.3 with four (and 18.8 with eight, which
// spill). Built with -mavx512f; entered only where the processor has
// AVX-512F, the OS saves its registers, and the probe names such a core.
#include "arch/x86/md5_lanes_avx512.h"

namespace pairmend {

void md5_lanes_avx512_wide(const Md5LaneBatch* batch) {
  static_assert(md5_lanes_body::Lanes<Avx512, 6>::LANES == MD5_LANES_AVX512_WIDE);
  md5_lanes_body::Lanes<Avx512, 6>::run(batch);
}

}  // namespace pairmend
