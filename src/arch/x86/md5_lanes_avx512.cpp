// The AVX-512 MD5 lane kernel: four registers of sixteen lanes
// interleaved, which is as many as a core with two 512-bit pipes of
// 1-cycle latency can keep busy (a Sapphire Rapids Xeon: 20.8 GB/s of
// lane-bytes, where a bare loop of MD5-shaped steps reaches 20.5 GB/s
// with 4, 6 or 8 registers). Built with -mavx512f; entered only where the
// processor has AVX-512F and the OS saves its registers.
#include "arch/x86/md5_lanes_avx512.h"

namespace pairmend {

void md5_lanes_avx512(const Md5LaneBatch* batch) {
  static_assert(md5_lanes_body::Lanes<Avx512, 4>::LANES == MD5_LANES_AVX512);
  md5_lanes_body::Lanes<Avx512, 4>::run(batch);
}

}  // namespace pairmend
