// Half the AVX-512 lane kernel: two registers of sixteen lanes. Per
// lane-byte it costs more than four registers (the step chains are no
// longer covered), but each lane advances faster and a batch takes half
// as many candidates, which is what a small file's few, long batches
// need: the first batch alone would otherwise set the run's time. Built
// with -mavx512f; entered only where the processor has AVX-512F and the
// OS saves its registers.
#include "arch/x86/md5_lanes_avx512.h"

namespace pairmend {

void md5_lanes_avx512_narrow(const Md5LaneBatch* batch) {
  static_assert(md5_lanes_body::Lanes<Avx512, 2>::LANES == MD5_LANES_AVX512_NARROW);
  md5_lanes_body::Lanes<Avx512, 2>::run(batch);
}

}  // namespace pairmend
