// A flat hash map from 32-bit keys to 16-bit values.
//
// The offset scan looks a key up at every even offset of the file, from
// every worker at once, and nearly every lookup misses. So the keys sit in
// one dense array of 32-byte buckets of eight keys, at most half full: a
// lookup reads one bucket, compares all eight slots without branching, and
// on a miss almost always finds a free slot in that same bucket, which ends
// the search. The branch that follows is then nearly always predicted, and
// the values are read only on a hit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define PAIRMEND_HASH_MAP_SSE2 1
#endif

namespace pairmend {

class HashMap32 {
 public:
  // Room for `expected` entries before the table grows.
  explicit HashMap32(size_t expected) { allocate(buckets_for(expected)); }

  // Inserts the pair, or replaces the value of a key already present.
  void insert_or_assign(uint32_t key, uint16_t value) {
    if (key == EMPTY_KEY) {
      // The marker of a free slot cannot live in the array; it gets a slot of its own.
      if (!has_empty_key_) ++size_;
      has_empty_key_ = true;
      empty_key_value_ = value;
      return;
    }
    if (const auto slot = find_slot(key)) {
      values_[*slot] = value;
      return;
    }
    if ((size_ + 1) * 2 > keys_.size()) grow();
    place(key, value);
    ++size_;
  }

  size_t size() const { return size_; }

  std::optional<uint16_t> find(uint32_t key) const {
    if (key == EMPTY_KEY) {
      if (has_empty_key_) return empty_key_value_;
      return std::nullopt;
    }
    if (const auto slot = find_slot(key)) return values_[*slot];
    return std::nullopt;
  }

 private:
  static constexpr uint32_t EMPTY_KEY = 0xFFFFFFFFu;
  static constexpr size_t BUCKET = 8;

  static size_t buckets_for(size_t expected) {
    size_t buckets = 2;
    while (buckets * BUCKET < expected * 2) buckets *= 2;
    return buckets;
  }

  size_t bucket_of(uint32_t key) const {
    // Fibonacci hashing: the top bits of the product pick the bucket.
    return static_cast<size_t>((key * 0x9E3779B1u) >> shift_);
  }

  // The slot that holds key, if any. Buckets are probed in turn only while
  // they are full, which at half load is rare.
  std::optional<size_t> find_slot(uint32_t key) const {
    for (size_t b = bucket_of(key);; b = (b + 1) & bucket_mask_) {
      const auto [hit, empty] = compare_bucket(&keys_[b * BUCKET], key);
      if (hit) return b * BUCKET + static_cast<size_t>(std::countr_zero(hit));
      if (empty) return std::nullopt;
    }
  }

  struct BucketMasks {
    unsigned hit;    // bit i: slot i holds the key
    unsigned empty;  // bit i: slot i is free
  };

  static BucketMasks compare_bucket(const uint32_t* slots, uint32_t key) {
#ifdef PAIRMEND_HASH_MAP_SSE2
    // Two 16-byte compares per mask; SSE2 is part of every x86-64 processor.
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slots));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slots + 4));
    const __m128i k = _mm_set1_epi32(static_cast<int>(key));
    const __m128i e = _mm_set1_epi32(-1);
    const auto mask = [](__m128i a, __m128i b) {
      return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b))));
    };
    return {mask(lo, k) | mask(hi, k) << 4, mask(lo, e) | mask(hi, e) << 4};
#else
    unsigned hit = 0, empty = 0;
    for (unsigned i = 0; i < BUCKET; ++i) {
      hit |= unsigned{slots[i] == key} << i;
      empty |= unsigned{slots[i] == EMPTY_KEY} << i;
    }
    return {hit, empty};
#endif
  }

  void place(uint32_t key, uint16_t value) {
    for (size_t b = bucket_of(key);; b = (b + 1) & bucket_mask_) {
      for (size_t i = b * BUCKET; i < (b + 1) * BUCKET; ++i) {
        if (keys_[i] == EMPTY_KEY) {
          keys_[i] = key;
          values_[i] = value;
          return;
        }
      }
    }
  }

  void allocate(size_t buckets) {
    keys_.assign(buckets * BUCKET, EMPTY_KEY);
    values_.assign(buckets * BUCKET, 0);
    bucket_mask_ = buckets - 1;
    shift_ = 32;
    for (size_t b = buckets; b > 1; b /= 2) --shift_;
  }

  void grow() {
    std::vector<uint32_t> old_keys = std::move(keys_);
    std::vector<uint16_t> old_values = std::move(values_);
    allocate((bucket_mask_ + 1) * 2);
    for (size_t i = 0; i < old_keys.size(); ++i) {
      if (old_keys[i] != EMPTY_KEY) place(old_keys[i], old_values[i]);
    }
  }

  std::vector<uint32_t> keys_;
  std::vector<uint16_t> values_;
  size_t bucket_mask_ = 0;
  unsigned shift_ = 32;
  size_t size_ = 0;
  bool has_empty_key_ = false;
  uint16_t empty_key_value_ = 0;
};

}  // namespace pairmend
