// A flat hash map from 32-bit keys to 16-bit values.
//
// The offset scan looks a key up at every even offset of the file, from
// every worker at once, and nearly every lookup misses. So a lookup first
// reads one bucket of eight 16-bit tags, 16 bytes aligned to 16 so that it
// never spans two cache lines, and compares them all at once; with the
// table at most a quarter full, a bucket is full about once in a thousand,
// so a miss nearly always ends there without a mispredicted branch. The
// keys and values, in arrays of their own, are read only when a tag
// matches. Tags are half the size of keys, so at a quarter load the part
// every lookup touches is no bigger than keys at half load would be: 512
// KiB for the pattern table, which stays in a core's L2 cache.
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
  static constexpr size_t BUCKET = 8;   // slots per bucket
  static constexpr size_t LOAD = 4;     // slots per entry, at least
  static constexpr uint16_t FREE = 0;   // the tag of a free slot; no key's tag is 0

  // Aligned to its size, so that four buckets share a cache line and none
  // spans two.
  struct alignas(16) TagBucket {
    uint16_t tags[BUCKET];
  };
  static_assert(sizeof(TagBucket) == 16 && 64 % sizeof(TagBucket) == 0);

  // Fibonacci hashing: the top bits of the product pick the bucket, and
  // its low 16 bits, made odd, are the tag. Keys that share a tag in a
  // bucket only cost a key compare.
  static constexpr uint32_t MULTIPLIER = 0x9E3779B1u;

  static size_t bucket_of(uint32_t product, unsigned shift) {
    return static_cast<size_t>(product >> shift);
  }
  static uint16_t tag_of(uint32_t product) { return static_cast<uint16_t>(product | 1); }

 public:
  // Room for `expected` entries before the table grows.
  explicit HashMap32(size_t expected) { allocate(buckets_for(expected)); }

  // Inserts the pair, or replaces the value of a key already present.
  void insert_or_assign(uint32_t key, uint16_t value) {
    if (const auto slot = find_slot(key)) {
      values_[*slot] = value;
      return;
    }
    if ((size_ + 1) * LOAD > keys_.size()) grow();
    place(key, value);
    ++size_;
  }

  size_t size() const { return size_; }

  std::optional<uint16_t> find(uint32_t key) const {
    if (const auto slot = find_slot(key)) return values_[*slot];
    return std::nullopt;
  }

  // The first half of find for callers whose keys are nearly all absent:
  // false means the key is certainly absent, true that find must decide.
  // It reads one tag bucket and has no branch but its result, so a loop
  // can keep several of these in flight and branch once on the rare true.
  class Filter {
   public:
    bool may_contain(uint32_t key) const {
      const uint32_t product = key * MULTIPLIER;
      const uint16_t* tags = buckets_[bucket_of(product, shift_)].tags;
      if (any_equal(tags, tag_of(product)) != 0) [[unlikely]] return true;
      // Slots fill in order and never empty again, so a bucket whose last
      // slot is free has sent no key on to the next bucket: no tag match
      // in it settles the miss. Two tests rather than one of their OR:
      // each is a compare and a branch that is nearly always predicted.
      if (tags[BUCKET - 1] != FREE) [[unlikely]] return true;
      return false;
    }

   private:
    friend class HashMap32;
    Filter(const TagBucket* buckets, unsigned shift) : buckets_(buckets), shift_(shift) {}
    const TagBucket* buckets_;
    unsigned shift_;
  };

  // Copies of what may_contain reads, so that a loop holds them in
  // registers instead of reloading them from the map after every call.
  Filter filter() const { return Filter(buckets_.data(), shift_); }

 private:
  static size_t buckets_for(size_t expected) {
    size_t buckets = 2;
    while (buckets * BUCKET < expected * LOAD) buckets *= 2;
    return buckets;
  }

  // The slot that holds key, if any. Buckets are probed in turn only while
  // they are full, which at a quarter load is rare.
  std::optional<size_t> find_slot(uint32_t key) const {
    const uint32_t product = key * MULTIPLIER;
    const uint16_t tag = tag_of(product);
    for (size_t b = bucket_of(product, shift_);; b = (b + 1) & bucket_mask_) {
      const uint16_t* tags = buckets_[b].tags;
      for (unsigned hits = equal_mask(tags, tag); hits != 0; hits &= hits - 1) {
        const size_t slot = b * BUCKET + static_cast<size_t>(std::countr_zero(hits));
        if (keys_[slot] == key) return slot;
      }
      if (tags[BUCKET - 1] == FREE) return std::nullopt;
    }
  }

#ifdef PAIRMEND_HASH_MAP_SSE2
  // SSE2 is part of every x86-64 processor: one 16-byte compare covers a
  // bucket, each lane all ones where the slot holds the tag.
  static __m128i compare(const uint16_t* tags, uint16_t tag) {
    return _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(tags)),
                           _mm_set1_epi16(static_cast<short>(tag)));
  }

  // Bit i: slot i holds the tag. Packing the lanes down to bytes keeps the
  // slot order.
  static unsigned equal_mask(const uint16_t* tags, uint16_t tag) {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_packs_epi16(compare(tags, tag), _mm_setzero_si128())));
  }

  // Nonzero when some slot holds the tag: two mask bits per slot, which
  // is all the same when only whether matters.
  static unsigned any_equal(const uint16_t* tags, uint16_t tag) {
    return static_cast<unsigned>(_mm_movemask_epi8(compare(tags, tag)));
  }
#else
  static unsigned equal_mask(const uint16_t* tags, uint16_t tag) {
    unsigned mask = 0;
    for (unsigned i = 0; i < BUCKET; ++i) mask |= unsigned{tags[i] == tag} << i;
    return mask;
  }

  static unsigned any_equal(const uint16_t* tags, uint16_t tag) { return equal_mask(tags, tag); }
#endif

  void place(uint32_t key, uint16_t value) {
    const uint32_t product = key * MULTIPLIER;
    for (size_t b = bucket_of(product, shift_);; b = (b + 1) & bucket_mask_) {
      for (size_t i = 0; i < BUCKET; ++i) {
        if (buckets_[b].tags[i] == FREE) {
          buckets_[b].tags[i] = tag_of(product);
          keys_[b * BUCKET + i] = key;
          values_[b * BUCKET + i] = value;
          return;
        }
      }
    }
  }

  void allocate(size_t buckets) {
    // Buckets need 16-byte alignment, which every allocation already has.
    buckets_.assign(buckets, TagBucket{});
    keys_.assign(buckets * BUCKET, 0);
    values_.assign(buckets * BUCKET, 0);
    bucket_mask_ = buckets - 1;
    shift_ = 32;
    for (size_t b = buckets; b > 1; b /= 2) --shift_;
  }

  void grow() {
    const std::vector<TagBucket> old_buckets = std::move(buckets_);
    const std::vector<uint32_t> old_keys = std::move(keys_);
    const std::vector<uint16_t> old_values = std::move(values_);
    allocate((bucket_mask_ + 1) * 2);
    for (size_t b = 0; b < old_buckets.size(); ++b) {
      for (size_t i = 0; i < BUCKET; ++i) {
        const size_t slot = b * BUCKET + i;
        if (old_buckets[b].tags[i] != FREE) place(old_keys[slot], old_values[slot]);
      }
    }
  }

  std::vector<TagBucket> buckets_;
  std::vector<uint32_t> keys_;    // slot b * BUCKET + i of bucket b
  std::vector<uint16_t> values_;  // likewise
  size_t bucket_mask_ = 0;
  unsigned shift_ = 32;
  size_t size_ = 0;
};

}  // namespace pairmend
