// A flat open-addressing hash map from 32-bit keys to 16-bit values.
//
// The offset scan looks a key up at every even offset of the file, from
// every worker at once, and nearly every lookup misses. So the keys sit in
// one dense array (four bytes a slot, half the slots free) probed linearly:
// a miss usually costs one cache line, and the values are read only on a hit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace pairmend {

class HashMap32 {
 public:
  // Room for `expected` entries before the table grows.
  explicit HashMap32(size_t expected) { allocate(slots_for(expected)); }

  // Inserts the pair, or replaces the value of a key already present.
  void insert_or_assign(uint32_t key, uint16_t value) {
    if (key == EMPTY_KEY) {
      // The marker of a free slot cannot live in the array; it gets a slot of its own.
      if (!has_empty_key_) ++size_;
      has_empty_key_ = true;
      empty_key_value_ = value;
      return;
    }
    if ((size_ + 1) * 2 > keys_.size()) grow();
    size_t i = slot_of(key);
    while (keys_[i] != EMPTY_KEY && keys_[i] != key) i = (i + 1) & mask_;
    if (keys_[i] == EMPTY_KEY) {
      keys_[i] = key;
      ++size_;
    }
    values_[i] = value;
  }

  size_t size() const { return size_; }

  std::optional<uint16_t> find(uint32_t key) const {
    if (key == EMPTY_KEY) {
      if (has_empty_key_) return empty_key_value_;
      return std::nullopt;
    }
    for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
      const uint32_t k = keys_[i];
      if (k == key) return values_[i];
      if (k == EMPTY_KEY) return std::nullopt;
    }
  }

 private:
  static constexpr uint32_t EMPTY_KEY = 0xFFFFFFFFu;

  static size_t slots_for(size_t expected) {
    size_t slots = 16;
    while (slots < expected * 2) slots *= 2;
    return slots;
  }

  size_t slot_of(uint32_t key) const {
    // Fibonacci hashing: the top bits of the product index the table.
    return static_cast<size_t>((key * 0x9E3779B1u) >> shift_);
  }

  void allocate(size_t slots) {
    keys_.assign(slots, EMPTY_KEY);
    values_.assign(slots, 0);
    mask_ = slots - 1;
    shift_ = 32;
    for (size_t s = slots; s > 1; s /= 2) --shift_;
  }

  void grow() {
    std::vector<uint32_t> old_keys = std::move(keys_);
    std::vector<uint16_t> old_values = std::move(values_);
    allocate(old_keys.size() * 2);
    for (size_t i = 0; i < old_keys.size(); ++i) {
      if (old_keys[i] == EMPTY_KEY) continue;
      size_t j = slot_of(old_keys[i]);
      while (keys_[j] != EMPTY_KEY) j = (j + 1) & mask_;
      keys_[j] = old_keys[i];
      values_[j] = old_values[i];
    }
  }

  std::vector<uint32_t> keys_;
  std::vector<uint16_t> values_;
  size_t mask_ = 0;
  unsigned shift_ = 32;
  size_t size_ = 0;
  bool has_empty_key_ = false;
  uint16_t empty_key_value_ = 0;
};

}  // namespace pairmend
