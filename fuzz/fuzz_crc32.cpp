// Every CRC-32 kernel this processor runs against the portable kernel and a
// bit-at-a-time CRC, on fuzz-chosen bytes at a fuzz-chosen alignment,
// continuing a fuzz-chosen CRC, whole and split in two.
//
// Input: byte 0 the start's offset from a 64-byte boundary, bytes 1-4 the
// CRC to continue, bytes 5-6 where to split, the rest the data.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

#include "arch/dispatch.h"
#include "crc/crc32.h"
#include "reference.h"

namespace {

// The data ends exactly at the end of its allocation, and the bytes before
// its start are poisoned as far as ASan's 8-byte granules allow, so a
// kernel that reads outside it is caught either way.
class PlacedBytes {
 public:
  PlacedBytes(std::span<const uint8_t> bytes, size_t misalign)
      : misalign_(misalign), size_(misalign + bytes.size()) {
    base_ = static_cast<uint8_t*>(::operator new(size_ == 0 ? 1 : size_, std::align_val_t{64}));
    if (!bytes.empty()) std::memcpy(base_ + misalign_, bytes.data(), bytes.size());
    ASAN_POISON_MEMORY_REGION(base_, misalign_);
  }
  ~PlacedBytes() {
    ASAN_UNPOISON_MEMORY_REGION(base_, misalign_);
    ::operator delete(base_, std::align_val_t{64});
  }
  PlacedBytes(const PlacedBytes&) = delete;
  PlacedBytes& operator=(const PlacedBytes&) = delete;

  const uint8_t* data() const { return base_ + misalign_; }

 private:
  uint8_t* base_ = nullptr;
  size_t misalign_;
  size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 7) return 0;
  const size_t misalign = input[0] % 64;
  uint32_t crc = 0;
  std::memcpy(&crc, input + 1, 4);
  const std::span<const uint8_t> bytes(input + 7, size - 7);
  const size_t split = (size_t{input[5]} | size_t{input[6]} << 8) % (bytes.size() + 1);

  const uint32_t expected = fuzzref::crc32_bitwise(crc, bytes);
  const PlacedBytes placed(bytes, misalign);
  const uint8_t* data = placed.data();

  fuzzref::expect(pairmend::crc32_portable(crc, data, bytes.size()) == expected,
                  "the portable kernel differs from the bitwise CRC");
  if (crc == 0) {
    fuzzref::expect(pairmend::crc32_of(std::span(data, bytes.size())) == expected,
                    "crc32_of differs from the bitwise CRC");
  }
  for (const auto& kernel : pairmend::crc32_kernels()) {
    if (!pairmend::cpu_runs(kernel.needs)) continue;
    if (kernel.update(crc, data, bytes.size()) != expected) {
      std::fprintf(stderr, "kernel %s, %zu bytes at offset %zu mod 64\n", kernel.name, bytes.size(), misalign);
      fuzzref::disagree("a CRC-32 kernel differs from the portable kernel");
    }
    const uint32_t first = kernel.update(crc, data, split);
    if (kernel.update(first, data + split, bytes.size() - split) != expected) {
      std::fprintf(stderr, "kernel %s, split at %zu of %zu\n", kernel.name, split, bytes.size());
      fuzzref::disagree("a CRC-32 kernel continued over a split differs from the whole");
    }
  }
  return 0;
}
