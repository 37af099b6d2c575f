// The pattern table's hash map against std::map: inserts, replacements,
// growth, and the keys that look like its markers.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "search/hash_map.h"

namespace pairmend {
namespace {

TEST(HashMap32, AgreesWithStdMapUnderInsertReplaceAndGrowth) {
  // Starts small so that it has to grow; keys include the free-slot marker
  // 0xFFFFFFFF and 0, and many repeats, to exercise replacement.
  HashMap32 map(4);
  std::map<uint32_t, uint16_t> reference;
  std::mt19937 gen(7);
  for (int i = 0; i < 20000; ++i) {
    uint32_t key = gen() % 5000 * 0x10001u;
    if (i % 97 == 0) key = 0xFFFFFFFFu;
    if (i % 89 == 0) key = 0;
    const auto value = static_cast<uint16_t>(gen());
    map.insert_or_assign(key, value);
    reference[key] = value;
  }
  EXPECT_EQ(map.size(), reference.size());
  for (const auto& [key, value] : reference) EXPECT_EQ(map.find(key), value) << key;
  for (uint32_t probe = 1; probe < 5000; probe += 7) {
    const uint32_t absent = probe * 0x10001u + 1;
    EXPECT_EQ(map.find(absent), std::nullopt) << absent;
  }
}

TEST(HashMap32, MarkerKeyAbsentUntilInserted) {
  HashMap32 map(16);
  EXPECT_EQ(map.find(0xFFFFFFFFu), std::nullopt);
  map.insert_or_assign(0xFFFFFFFFu, 3);
  map.insert_or_assign(0xFFFFFFFFu, 4);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.find(0xFFFFFFFFu), 4);
}

}  // namespace
}  // namespace pairmend
