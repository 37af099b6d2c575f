// CRC-32 as used by zip, gzip and PNG (reflected polynomial 0xEDB88320,
// initial value and final XOR 0xFFFFFFFF).
//
// Every value passed in or returned is a finished checksum, so the update
// functions continue one: update(crc32_of(A), B) == crc32_of(A followed by B).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pairmend {

// The CRC-32 of data, by the fastest kernel this processor can run.
uint32_t crc32_of(std::span<const uint8_t> data);

// Continues crc over data with slicing-by-16 tables; runs anywhere.
uint32_t crc32_update_table(uint32_t crc, std::span<const uint8_t> data);

// The same two as kernels of the kernel table. The folded one runs the
// PCLMULQDQ kernel over the bulk and the tables over what is left; call it
// only where the processor has PCLMULQDQ and SSE4.1.
uint32_t crc32_update_table_raw(uint32_t crc, const uint8_t* data, size_t size);
uint32_t crc32_update_folded(uint32_t crc, const uint8_t* data, size_t size);

}  // namespace pairmend
