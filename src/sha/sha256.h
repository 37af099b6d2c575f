// SHA-256 (FIPS 180-4), fed incrementally: some catalogues give it beside
// the MD5 and SHA-1, and a mended copy is checked against every hash its
// entry gives.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace pairmend {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  void consume(std::span<const uint8_t> bytes);
  // The digest of everything consumed; the object is left as it was.
  Sha256Digest digest() const;

 private:
  std::array<uint32_t, 8> state_{0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                 0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
  std::array<uint8_t, 64> block_{};
  uint64_t bytes_ = 0;
};

Sha256Digest sha256_of(std::span<const uint8_t> bytes);

}  // namespace pairmend
