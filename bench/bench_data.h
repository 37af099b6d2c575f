// The benchmarks' input: the same pseudo-random bytes on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pairmend::bench {

inline std::vector<uint8_t> pseudo_random_bytes(size_t size) {
  std::vector<uint8_t> data(size);
  uint64_t x = 0x9E3779B97F4A7C15u;  // xorshift64
  for (uint8_t& byte : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<uint8_t>(x);
  }
  return data;
}

}  // namespace pairmend::bench
