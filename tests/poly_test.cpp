// Residue arithmetic modulo the CRC-32 polynomial, checked against zlib's
// CRC and against repeated single steps.
#include <gtest/gtest.h>

#include <random>

#include "crc/poly.h"
#include "support/reference.h"

namespace pairmend {
namespace {

TEST(Poly, PowerTableEqualsRepeatedZeroByteSteps) {
  // Entry i is x^(8 * 2^i): 2^i zero-byte steps from 1. Checked this way for
  // the entries that take a practical number of steps.
  uint32_t v = 0x80000000u;
  uint64_t steps = 0;
  for (size_t i = 0; i <= 18; ++i) {
    while (steps < (uint64_t{1} << i)) {
      v = zero_byte_step(v);
      ++steps;
    }
    EXPECT_EQ(x8_pow2_table[i], v) << i;
  }
}

TEST(Poly, MulX8nIdentitiesAndComposition) {
  std::mt19937_64 gen(11);
  EXPECT_EQ(mul_x8n(0x80000000u, 1), 0x00800000u);
  for (int i = 0; i < 2000; ++i) {
    const auto v = static_cast<uint32_t>(gen());
    EXPECT_EQ(mul_x8n(v, 0), v);
    EXPECT_EQ(mul_x8n(0, gen()), 0u);
    EXPECT_EQ(mul_x8n(v, 1), zero_byte_step(v));
    uint32_t eight = v;
    for (int k = 0; k < 8; ++k) eight = mul_x(eight);
    EXPECT_EQ(zero_byte_step(v), eight) << "a zero byte is eight steps of x";
    // Composition, with sums reaching the top of the 64-bit range.
    const uint64_t m = gen() >> (gen() % 64);
    const uint64_t n = (UINT64_MAX - m) >> (gen() % 8);
    EXPECT_EQ(mul_x8n(mul_x8n(v, m), n), mul_x8n(v, m + n)) << m << " + " << n;
  }
  // n = 2^64 - 1 uses every table entry; 2^64 - 1 = 1 + (2^64 - 2).
  const uint32_t v = 0x12345678u;
  EXPECT_EQ(mul_x8n(v, UINT64_MAX), mul_x8n(mul_x8n(v, 1), UINT64_MAX - 1));
  EXPECT_EQ(mul_x8n(v, UINT64_MAX), zero_byte_step(mul_x8n(v, UINT64_MAX - 1)));
}

TEST(Poly, DivX8nUndoesMulX8n) {
  // Checked against the zero-byte step it inverts, and against mul_x8n
  // for any n, with the multiples of the period and the ends of the
  // 64-bit range, where a wrong reduction of n would show.
  EXPECT_EQ(div_x8n(0x00800000u, 1), 0x80000000u) << "x^8 / x^8 = 1";
  EXPECT_EQ(div_x8n(0x80000000u, 0), 0x80000000u);
  std::mt19937_64 gen(13);
  const uint64_t period = 0xFFFFFFFFu;
  for (int i = 0; i < 2000; ++i) {
    const auto v = static_cast<uint32_t>(gen());
    EXPECT_EQ(div_x8n(zero_byte_step(v), 1), v);
    EXPECT_EQ(zero_byte_step(div_x8n(v, 1)), v);
    for (const uint64_t n : {gen() >> (gen() % 64), period, 2 * period, period - 1, period + 1,
                             UINT64_MAX, UINT64_MAX - 1}) {
      EXPECT_EQ(mul_x8n(div_x8n(v, n), n), v) << n;
      EXPECT_EQ(div_x8n(mul_x8n(v, n), n), v) << n;
    }
  }
  EXPECT_EQ(mul_x8n(0x12345678u, period), 0x12345678u) << "x^(8 (2^32 - 1)) = 1";
}

TEST(Poly, ProductIsCommutativeAndDistributive) {
  std::mt19937 gen(5);
  for (int i = 0; i < 2000; ++i) {
    const uint32_t a = gen(), b = gen(), c = gen();
    EXPECT_EQ(mul_mod_p(a, b), mul_mod_p(b, a));
    EXPECT_EQ(mul_mod_p(a, b ^ c), mul_mod_p(a, b) ^ mul_mod_p(a, c));
    EXPECT_EQ(mul_mod_p(mul_mod_p(a, b), c), mul_mod_p(a, mul_mod_p(b, c)));
    EXPECT_EQ(mul_mod_p(a, 0x40000000u), mul_x(a)) << "multiplying by x";
  }
}

TEST(BitEffects, KnownValues) {
  const std::array<uint32_t, 8> last_of_two = {0xEDB88320u, 0x76DC4190u, 0x3B6E20C8u, 0x1DB71064u,
                                               0x0EDB8832u, 0x076DC419u, 0xEE0E612Cu, 0x77073096u};
  EXPECT_EQ(bit_effects(2, 1), last_of_two);
  // The last byte of any file: entry k is the byte table's entry for 0x80 >> k.
  for (const uint64_t len : {1ull, 2ull, 77ull, 1ull << 40}) {
    const auto e = bit_effects(len, len - 1);
    for (size_t k = 0; k < 8; ++k) EXPECT_EQ(e[k], CRC32_BYTE_TABLE[0x80u >> k]) << len;
  }
}

TEST(BitEffects, EqualTheCrcChangeOfFlippingThatBit) {
  std::mt19937_64 gen(3);
  for (const size_t len : {1, 2, 3, 16, 63, 64, 65, 300, 4099}) {
    auto data = test::random_bytes(len, len);
    const uint32_t base = test::zlib_crc32(data);
    for (int trial = 0; trial < 4; ++trial) {
      const uint64_t b = gen() % len;
      const auto effects = bit_effects(len, b);
      for (size_t k = 0; k < 8; ++k) {
        data[b] ^= static_cast<uint8_t>(0x80u >> k);
        EXPECT_EQ(test::zlib_crc32(data) ^ base, effects[k]) << len << " " << b << " " << k;
        data[b] ^= static_cast<uint8_t>(0x80u >> k);
      }
    }
  }
}

using BitEffectsDeathTest = ::testing::Test;

TEST(BitEffectsDeathTest, PositionsOutsideTheFileStop) {
  EXPECT_EXIT(bit_effects(0, 0), ::testing::ExitedWithCode(101), "file of length 0");
  EXPECT_EXIT(bit_effects(6, 6), ::testing::ExitedWithCode(101), "byte position 6, past the end");
}

}  // namespace
}  // namespace pairmend
