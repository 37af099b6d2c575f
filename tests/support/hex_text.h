// Text as the bytes a reader takes, and a digest from the hexadecimal a
// checksum file writes it in, for the tests of the checksum files' readers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pairmend::test {

inline std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The digest that `hex` writes, read here digit by digit.
template <size_t N>
std::array<uint8_t, N> digest_of_hex(std::string_view hex) {
  std::array<uint8_t, N> out{};
  EXPECT_EQ(hex.size(), 2 * N) << hex;
  for (size_t i = 0; i < N && 2 * i + 1 < hex.size(); ++i) {
    out[i] = static_cast<uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

}  // namespace pairmend::test
