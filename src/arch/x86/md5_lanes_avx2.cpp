// The AVX2 MD5 lane kernel: eight lanes per register, four registers
// interleaved. Built with -mavx2; entered only where the processor has
// AVX2 and the OS saves its registers.
#include "arch/x86/md5_lanes_avx2.h"

namespace pairmend {

void md5_lanes_avx2(const Md5LaneBatch* batch) {
  static_assert(md5_lanes_body::Lanes<Avx2, 4>::LANES == MD5_LANES_AVX2);
  md5_lanes_body::Lanes<Avx2, 4>::run(batch);
}

}  // namespace pairmend
