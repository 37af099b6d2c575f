// Independent references for the tests: zlib's CRC-32, the platform's MD5,
// SHA-1 and SHA-256 (OpenSSL on Linux, CNG on Windows), the matches a whole MD5 of each
// corrected file confirms, and reproducible random data.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "records/burst.h"
#include "records/match.h"

namespace pairmend::test {

uint32_t zlib_crc32(std::span<const uint8_t> data);
// The CRC-32 of bytes whose CRC-32 is `before`, followed by `data`.
uint32_t zlib_crc32_update(uint32_t before, std::span<const uint8_t> data);
// zlib's own table of byte steps (the CRC-32 register after a byte b with
// all else zero is entry b), for a brute force that steps one byte
// millions of times, where a call to zlib per byte would dominate.
std::span<const uint32_t, 256> zlib_crc32_table();
// The CRC-32 of the bytes that, followed by `data`, have the CRC-32
// `after`: zlib's byte steps undone from the last byte back, by zlib's own
// table, whose entries differ in their top bytes. So that a brute force
// over a window of a file compares the CRC-32 just after the window,
// instead of running on over the rest of the file for each change.
uint32_t zlib_crc32_before(std::span<const uint8_t> data, uint32_t after);
// MD5 by OpenSSL on Linux and by CNG on Windows.
std::array<uint8_t, 16> reference_md5(std::span<const uint8_t> data);
// SHA-1 and SHA-256, from the same libraries.
std::array<uint8_t, 20> reference_sha1(std::span<const uint8_t> data);
std::array<uint8_t, 32> reference_sha256(std::span<const uint8_t> data);

// The file with the burst's error XORed in; its bytes past the end are 0.
std::vector<uint8_t> corrected(std::vector<uint8_t> data, const Burst& c);

// What a confirmation of `candidates` must return, by one whole MD5 of
// each corrected file: the Match of each whose file has the digest
// `target`, holding match_width bytes from its offset (those past the
// file's end 0), in the candidates' order.
std::vector<Match> reference_matches(const std::vector<uint8_t>& data,
                                     std::span<const Burst> candidates,
                                     const std::array<uint8_t, 16>& target);

// The same bytes for the same seed on every run and machine.
std::vector<uint8_t> random_bytes(size_t size, uint64_t seed);

}  // namespace pairmend::test
