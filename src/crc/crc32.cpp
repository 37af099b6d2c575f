/*
 * Hands CRC-32 work to the kernel that kernels() supplies, starting from 0, the CRC-32 of no
 * bytes.
 */
#include "crc/crc32.h"

#include "arch/dispatch.h"

namespace pairmend {

uint32_t crc32_of(std::span<const uint8_t> data) {
  return crc32_update(0, data);
}

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> data) {
  return kernels().crc32.update(crc, data.data(), data.size());
}

}  // namespace pairmend
