// OpenSSL's low-level MD5 context is the one reference that lets a test start
// a stream at an arbitrary bit count; it is deprecated but still shipped.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "md5/md5.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <openssl/md5.h>
#endif

#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/reference.h"

namespace pairmend {
namespace {

// The span only views the characters of `text`, so that storage has to outlive every use of the
// result. The RFC table's string literals do.
std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Each byte gives exactly two lower-case digits, so 0x0a becomes "0a" and a 16-byte digest 32
// characters. `pair` has room for the two digits and snprintf's terminating null.
std::string hex(const Md5Digest& digest) {
  std::string out;
  char pair[3];
  for (const uint8_t byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    out += pair;
  }
  return out;
}

// An empty span still makes one `consume` call here, while `md5_byte_by_byte` makes none. Tests
// that run both on an empty message therefore cover both routes to the empty digest.
Md5Digest md5_whole(std::span<const uint8_t> data) {
  Md5Context context{};
  context.consume(data);
  return compute(context);
}

// One call for each byte takes the block buffer through each fill level in turn, so no whole block
// ever arrives in a single piece as it can in `md5_whole`.
Md5Digest md5_byte_by_byte(std::span<const uint8_t> data) {
  Md5Context context{};
  for (size_t i = 0; i < data.size(); ++i) context.consume(data.subspan(i, 1));
  return compute(context);
}

// The whole buffer is compared, not just the part holding pending bytes, so a stray write anywhere
// in it shows up. EXPECT rather than ASSERT lets one run report each field that differs.
void expect_same_fields(const Md5Context& actual, const Md5Context& expected) {
  EXPECT_EQ(actual.buffer, expected.buffer);
  EXPECT_EQ(actual.state, expected.state);
  EXPECT_EQ(actual.count, expected.count);
}

TEST(Md5Context, NewContextHoldsTheInitialValues) {
  // These are the four chaining words A, B, C and D that RFC 1321 prescribes for the start of a
  // message.
  constexpr std::array<uint32_t, 4> initial = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const Md5Context value_initialised{};
  EXPECT_EQ(value_initialised.buffer, (std::array<uint8_t, 64>{}));
  EXPECT_EQ(value_initialised.state, initial);
  EXPECT_EQ(value_initialised.count, 0u);

  Md5Context default_initialised;  // no braces: the member initialisers alone must do it
  expect_same_fields(default_initialised, value_initialised);
}

TEST(Md5Context, CountsEightBitsPerByteModuloTwoToThe64) {
  const std::vector<uint8_t> data = test::random_bytes(200, 1);
  Md5Context context{};
  context.consume(std::span(data).first(3));
  EXPECT_EQ(context.count, 24u);
  context.consume(std::span(data).subspan(3, 197));
  EXPECT_EQ(context.count, 1600u);

  // 3 bytes short of 2^61 bytes: the next 5 wrap the count round to 16 bits.
  context.count = ~uint64_t{0} - 23;
  context.consume(std::span(data).first(5));
  // The count was set to 2^64 - 24, and 5 bytes add 40 bits: 2^64 + 16, which leaves 16 in 64
  // bits. Only the count is checked, as it no longer describes the bytes really consumed.
  EXPECT_EQ(context.count, 16u);
}

TEST(Md5Context, ConsumingNothingChangesNothing) {
  const std::vector<uint8_t> data = test::random_bytes(200, 2);
  struct Case {
    size_t prefix;
    const char* why;
  };
  // The prefixes stop at different fill levels of a 64-byte block: 37 leaves 37 bytes over, 128 is
  // two blocks exactly, and 191 is 2 * 64 + 63.
  const Case cases[] = {
      {0, "new context"},
      {37, "block partly filled"},
      {128, "fill position back at 0 after whole blocks"},
      {191, "one byte short of a full block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Md5Context context{};
    context.consume(std::span(data).first(c.prefix));
    const Md5Context before = context;
    // The two empty spans differ: this one has a null data pointer, the next a pointer into `data`
    // with length 0. Neither may touch the buffer, the chaining words or the count.
    context.consume({});
    context.consume(std::span(data).subspan(c.prefix, 0));
    expect_same_fields(context, before);
  }
}

// RFC 1321, appendix A.5.
TEST(Md5, RfcTestSuite) {
  struct Case {
    std::string_view message;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::span<const uint8_t> message = as_bytes(c.message);
    EXPECT_EQ(hex(md5_whole(message)), c.digest);
    EXPECT_EQ(hex(md5_byte_by_byte(message)), c.digest);
    // Both ends are included, so the first or the second piece is empty at the extremes. The
    // 80-character message gets 81 splits, among them the one at 64 where the first piece is
    // exactly a block.
    for (size_t split = 0; split <= message.size(); ++split) {
      SCOPED_TRACE(split);
      Md5Context context{};
      context.consume(message.first(split));
      context.consume(message.subspan(split));
      EXPECT_EQ(hex(compute(context)), c.digest);
    }
  }
}

// Lengths around the places where padding and block handling change.
TEST(Md5, PaddingBoundariesMatchOpenSsl) {
  struct Case {
    size_t length;
    const char* why;
  };
  // Padding is 0x80 and then zeros up to 56 bytes modulo 64, followed by an 8-byte length. With 55
  // bytes, 55 + 1 + 8 = 64 fills one block; with 56 there is no room for the length, so 56 + 64 +
  // 8 = 128 takes two.
  const Case cases[] = {
      {0, "empty: the padding block alone"},
      {1, "padding of 55 bytes"},
      {55, "padding is the single byte 0x80, one block in compute"},
      {56, "64 bytes of padding, two blocks"},
      {57, "63 bytes of padding, two blocks"},
      {63, "57 bytes of padding; the buffer fills on its first byte"},
      {64, "consume already compressed one block; padding starts a new one"},
      {65, "one byte carried into the second block"},
      {119, "second block: padding is the single byte 0x80"},
      {120, "second block: 64 bytes of padding"},
      {127, "second block: 57 bytes of padding"},
      {128, "two whole blocks compressed directly from the input"},
  };
  // The size must be at least the longest length in the table, since `first(c.length)` has a
  // precondition that the span is that long.
  const std::vector<uint8_t> data = test::random_bytes(128, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::span<const uint8_t> message = std::span(data).first(c.length);
    const std::string expected = hex(test::reference_md5(message));
    EXPECT_EQ(hex(md5_whole(message)), expected);
    EXPECT_EQ(hex(md5_byte_by_byte(message)), expected);
  }
}

// The program snapshots a stream part way through and continues each copy
// with different bytes.
TEST(Md5, CopyTakenMidStreamContinuesOnItsOwn) {
  const std::vector<uint8_t> prefix = test::random_bytes(1000, 4);  // leaves 40 bytes buffered
  const std::vector<uint8_t> tail_a = test::random_bytes(300, 5);
  const std::vector<uint8_t> tail_b = test::random_bytes(77, 6);
  // Hashes prefix and tail as one message from the start with the reference, so the expected value
  // owes nothing to the context being copied.
  const auto joined = [&](const std::vector<uint8_t>& tail) {
    std::vector<uint8_t> all = prefix;
    all.insert(all.end(), tail.begin(), tail.end());
    return hex(test::reference_md5(all));
  };

  Md5Context original{};
  original.consume(prefix);
  // The copy is taken before any digest is computed, so it can't be affected by
  // `compute(original)` below.
  Md5Context snapshot = original;
  EXPECT_EQ(hex(compute(original)), hex(test::reference_md5(prefix)))
      << "computing a digest must not disturb the stream it came from";

  // The copy goes on first and the original second, with different tails. If they shared a buffer
  // or chaining words, the bytes of one would spoil the digest of the other. Both tails complete
  // the block that holds the 40 pending bytes.
  snapshot.consume(tail_b);
  original.consume(tail_a);
  EXPECT_EQ(hex(compute(original)), joined(tail_a));
  EXPECT_EQ(hex(compute(snapshot)), joined(tail_b));
}

TEST(Md5, RandomDataInRandomPiecesMatchesOpenSsl) {
  struct Case {
    size_t length;
    const char* why;
  };
  const Case cases[] = {
      {1000, "a few blocks, ending part way into one"},
      {4096, "whole blocks only"},
      {65'537, "one byte past a power of two"},
      {1 << 20, "1 MiB"},
  };
  // The seed is fixed so that a failure repeats. One generator serves all the cases, so adding or
  // reordering cases changes the pieces that later ones get.
  std::mt19937_64 gen(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<uint8_t> data = test::random_bytes(c.length, c.length);
    // Mostly short pieces, which cross block edges in every way, with
    // occasional long ones that take the direct-from-input path; empty
    // pieces included.
    std::uniform_int_distribution<size_t> short_piece(0, 130);
    std::uniform_int_distribution<size_t> long_piece(0, 20'000);
    Md5Context context{};
    // An empty piece leaves `at` where it was and the loop simply draws again; it ends once the
    // non-empty pieces add up to the whole length.
    for (size_t at = 0; at < data.size();) {
      // About one draw in four is long. The minimum cuts the last piece to what is left, which
      // keeps `subspan` within the data.
      const size_t piece = std::min(data.size() - at, gen() % 4 == 0 ? long_piece(gen)
                                                                      : short_piece(gen));
      context.consume(std::span(data).subspan(at, piece));
      at += piece;
    }
    EXPECT_EQ(hex(compute(context)), hex(test::reference_md5(data)));
  }
}

#if !defined(_WIN32) && !defined(OPENSSL_NO_DEPRECATED_3_0)
// Messages of 2^32 bits and more are too long to hash in a test, so both
// sides start from the same chaining words with a large bit count already
// behind them; the length written into the last block then has high bits.
TEST(Md5, LargeBitCountsMatchOpenSsl) {
  struct Case {
    uint64_t count;
    const char* why;
  };
  // Each count is a multiple of 512 bits, a whole number of blocks, to agree with the empty buffer
  // MD5_Init leaves; a new case must keep to that. The data adds 8000 bits, so 0x1fffffe00 becomes
  // 0x200001d40, and the last case wraps to 7488.
  const Case cases[] = {
      {uint64_t{1} << 32, "high word of the length in use"},
      {0x1'ffff'fe00, "the low word of the count carries into the high word"},
      {0xffff'ffff'ffff'fe00, "the count wraps round modulo 2^64"},
  };
  const std::vector<uint8_t> data = test::random_bytes(1000, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Md5Context ours{};
    ours.state = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210};
    ours.count = c.count;

    MD5_CTX theirs;
    // This has to come before the assignments below, because it resets the chaining words and the
    // bit count as well as the buffer position.
    MD5_Init(&theirs);
    theirs.A = ours.state[0];
    theirs.B = ours.state[1];
    theirs.C = ours.state[2];
    theirs.D = ours.state[3];
    // OpenSSL keeps the bit count as two 32-bit halves, and the cast keeps the low one:
    // 0x1fffffe00 splits into Nl = 0xfffffe00 and Nh = 1.
    theirs.Nl = static_cast<MD5_LONG>(c.count);
    theirs.Nh = static_cast<MD5_LONG>(c.count >> 32);

    ours.consume(data);
    MD5_Update(&theirs, data.data(), data.size());
    Md5Digest expected;
    MD5_Final(expected.data(), &theirs);
    EXPECT_EQ(hex(compute(ours)), hex(expected));
  }
}
#endif

}  // namespace
}  // namespace pairmend
