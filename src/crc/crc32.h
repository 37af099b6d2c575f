// CRC-32 as used by zip, gzip and PNG (reflected polynomial 0xEDB88320,
// initial value and final XOR 0xFFFFFFFF).
#pragma once

#include <cstdint>
#include <span>

namespace pairmend {

// The CRC-32 of data, by the fastest kernel this processor can run.
uint32_t crc32_of(std::span<const uint8_t> data);

// The CRC-32 of the bytes whose CRC-32 is `crc`, followed by `data`: the
// CRC-32 of a file read in pieces.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> data);

}  // namespace pairmend
