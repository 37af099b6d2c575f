// Independent references for the tests: zlib's CRC-32, the platform's MD5
// (OpenSSL on Linux, CNG on Windows), and reproducible random data.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace pairmend::test {

uint32_t zlib_crc32(std::span<const uint8_t> data);
// The CRC-32 of bytes whose CRC-32 is `before`, followed by `data`.
uint32_t zlib_crc32_update(uint32_t before, std::span<const uint8_t> data);
// MD5 by OpenSSL on Linux and by CNG on Windows.
std::array<uint8_t, 16> reference_md5(std::span<const uint8_t> data);

// The same bytes for the same seed on every run and machine.
std::vector<uint8_t> random_bytes(size_t size, uint64_t seed);

}  // namespace pairmend::test
