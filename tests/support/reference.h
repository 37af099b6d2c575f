// Independent references for the tests: zlib's CRC-32 and OpenSSL's MD5,
// and reproducible random data.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace pairmend::test {

uint32_t zlib_crc32(std::span<const uint8_t> data);
std::array<uint8_t, 16> openssl_md5(std::span<const uint8_t> data);

// The same bytes for the same seed on every run and machine.
std::vector<uint8_t> random_bytes(size_t size, uint64_t seed);

}  // namespace pairmend::test
