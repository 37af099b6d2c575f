// SHA-1 (FIPS 180-4), fed incrementally: the catalogues of disc images
// give it beside the MD5, and a mended copy is checked against every hash
// its entry gives.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace pairmend {

using Sha1Digest = std::array<uint8_t, 20>;

class Sha1 {
 public:
  void consume(std::span<const uint8_t> bytes);
  // The digest of everything consumed; the object is left as it was.
  Sha1Digest digest() const;

 private:
  std::array<uint32_t, 5> state_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  std::array<uint8_t, 64> block_{};
  uint64_t bytes_ = 0;
};

Sha1Digest sha1_of(std::span<const uint8_t> bytes);

}  // namespace pairmend
