// The portable CRC-32 kernel: slicing-by-16 tables, any length, any
// processor. The other CRC-32 kernels hand it what they do not fold.
#include "arch/kernels.h"
#include "arch/crc32_tables.h"

#include <cstddef>
#include <cstdint>

#if defined(_MSC_VER) && defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace pairmend {

namespace {

// A hint to fetch the data 1 KiB further on: the hardware prefetcher alone
// leaves this loop waiting on memory once the buffer is larger than the
// caches (256 MiB: 1.2 GB/s without the hint, 3.4 with it). The address is
// formed as an integer, since it may lie past the end of the data; a
// prefetch never faults.
inline void prefetch_ahead(const uint8_t* p) {
  [[maybe_unused]] const auto* target =
      reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + 1024);
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(target);
#elif defined(_MSC_VER) && defined(_M_X64)
  _mm_prefetch(target, _MM_HINT_T0);
#endif
}

}  // namespace

uint32_t crc32_portable(uint32_t crc, const uint8_t* data, size_t size) {
  const auto& t = CRC32_SLICE_TABLES;
  const uint8_t* p = data;
  size_t n = size;
  uint32_t r = ~crc;

  // Sixteen bytes per step: the register's four bytes meet the first four
  // data bytes, and byte j then stands 15 - j bytes from the end of the
  // group, so it is looked up in the table that shifts it that far. Bytes
  // are read one at a time, which needs no alignment and no byte order.
  while (n >= 64) {
    prefetch_ahead(p);
    for (int group = 0; group < 4; ++group) {
      r = t[15][(p[0] ^ r) & 0xFFu] ^ t[14][(p[1] ^ (r >> 8)) & 0xFFu] ^
          t[13][(p[2] ^ (r >> 16)) & 0xFFu] ^ t[12][(p[3] ^ (r >> 24)) & 0xFFu] ^
          t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^
          t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^
          t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
      p += 16;
    }
    n -= 64;
  }

  for (; n > 0; --n, ++p) {
    r = (r >> 8) ^ t[0][(r ^ *p) & 0xFFu];
  }
  return ~r;
}

}  // namespace pairmend
