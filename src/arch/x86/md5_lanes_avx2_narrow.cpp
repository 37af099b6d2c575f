// Half the AVX2 lane kernel: two registers of eight lanes, for a small
// file's first, longest batches (as md5_lanes_avx512_narrow.cpp). Built
// with -mavx2; entered only where the processor has AVX2 and the OS saves
// its registers.
#include "arch/x86/md5_lanes_avx2.h"

namespace pairmend {

void md5_lanes_avx2_narrow(const Md5LaneBatch* batch) {
  static_assert(md5_lanes_body::Lanes<Avx2, 2>::LANES == MD5_LANES_AVX2_NARROW);
  md5_lanes_body::Lanes<Avx2, 2>::run(batch);
}

}  // namespace pairmend
