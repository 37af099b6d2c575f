// CRC-32 by carry-less multiplication, four 128-bit blocks at a time (64
// bytes a step), with PCLMULQDQ.
//
// This file alone is compiled for PCLMULQDQ and SSE4.1; it is entered only
// after the processor has said it has both. What it does not fold goes to
// the portable kernel by a plain call.
#include "arch/crc32_fold_body.h"
#include "arch/kernels.h"

namespace pairmend {

uint32_t crc32_pclmul(uint32_t crc, const uint8_t* data, size_t size) {
  // Below two 64-byte blocks the setup and final reduction cost more than
  // the tables would.
  if (size < 128) return crc32_portable(crc, data, size);
  const size_t bulk = size & ~size_t{15};
  return crc32_portable(fold_128(crc, data, bulk), data + bulk, size - bulk);
}

}  // namespace pairmend
