/*
 * Checks a SHA-1 and a SHA-256 implementation with one set of typed tests, instantiated once for
 * each hash. A case struct per hash supplies the stream type, a one-shot function, a reference
 * implementation and known digests. Digests are compared as lowercase hex text. Messages are fed
 * whole, byte by byte, split in two at each position, or in random pieces, and each way has to
 * give the same digest. The last tests check that digest(), copying and empty input leave a stream
 * able to go on correctly.
 */
#include "sha/sha1.h"
#include "sha/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/reference.h"

namespace pairmend {
namespace {

// The span borrows the characters and owns nothing, so the text must outlive it; the callers here
// pass views of string literals, which do.
std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Size is deduced from the array, so one template prints the digests of both hashes.
template <size_t Size>
std::string hex(const std::array<uint8_t, Size>& digest) {
  std::string out;
  // Two digits and the terminating NUL that snprintf writes. The zero padding in %02x keeps a byte
  // such as 0x0a as "0a", so each byte takes two characters.
  char pair[3];
  for (const uint8_t byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    out += pair;
  }
  return out;
}

// FIPS 180-4's examples (NIST's published vectors) and the other reference
// for each hash, so that one set of tests runs on both.
struct Sha1Case {
  using Hash = Sha1;
  static std::string reference(std::span<const uint8_t> data) { return hex(test::reference_sha1(data)); }
  static std::string of(std::span<const uint8_t> data) { return hex(sha1_of(data)); }
  static constexpr std::string_view empty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  static constexpr std::string_view abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
  static constexpr std::string_view two_blocks = "84983e441c3bd26ebaae4aa1f95129e5e54670f1";
  static constexpr std::string_view million_a = "34aa973cd4c4daa4f61eeb2bdbad27316534016f";
};

// Has the same member names as Sha1Case, because the test bodies reach both through TypeParam; a
// name that a test uses must exist in each.
struct Sha256Case {
  using Hash = Sha256;
  static std::string reference(std::span<const uint8_t> data) {
    return hex(test::reference_sha256(data));
  }
  static std::string of(std::span<const uint8_t> data) { return hex(sha256_of(data)); }
  static constexpr std::string_view empty =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  static constexpr std::string_view abc =
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  static constexpr std::string_view two_blocks =
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  static constexpr std::string_view million_a =
      "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
};

template <typename Case>
class Sha : public ::testing::Test {
 protected:
  using Hash = typename Case::Hash;

  static std::string whole(std::span<const uint8_t> data) {
    Hash hash;
    hash.consume(data);
    return hex(hash.digest());
  }

  // Each call brings a single byte, so no call holds a whole block and the hash has to gather
  // blocks across calls.
  static std::string byte_by_byte(std::span<const uint8_t> data) {
    Hash hash;
    for (size_t i = 0; i < data.size(); ++i) hash.consume(data.subspan(i, 1));
    return hex(hash.digest());
  }
};

class CaseNames {
 public:
  template <typename Case>
  static std::string GetName(int) {
    // Whatever is not Sha1Case is named Sha256, so a third type in Cases would need its own branch
    // here.
    return std::is_same_v<Case, Sha1Case> ? "Sha1" : "Sha256";
  }
};

using Cases = ::testing::Types<Sha1Case, Sha256Case>;
TYPED_TEST_SUITE(Sha, Cases, CaseNames);

TYPED_TEST(Sha, PublishedVectors) {
  const std::string_view two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // 448 bits are 56 bytes: with the 0x80 byte and the 8-byte length that makes 65, one more than a
  // block of 64 holds.
  ASSERT_EQ(two_blocks.size() * 8, 448u);
  struct Vector {
    std::string_view message;
    std::string_view digest;
    const char* why;
  };
  const Vector vectors[] = {
      {"", TypeParam::empty, "empty: the padding block alone"},
      {"abc", TypeParam::abc, "one block"},
      {two_blocks, TypeParam::two_blocks, "448 bits: the length needs a second block"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.why);
    const std::span<const uint8_t> message = as_bytes(v.message);
    EXPECT_EQ(TypeParam::of(message), v.digest);
    // Inside a typed test the fixture is a dependent base class, so its members are found only
    // through this-> or TestFixture::.
    EXPECT_EQ(this->whole(message), v.digest);
    EXPECT_EQ(this->byte_by_byte(message), v.digest);
    // Both ends are included: at split 0 the first piece is empty, at the full size the second is.
    for (size_t split = 0; split <= message.size(); ++split) {
      SCOPED_TRACE(split);
      typename TypeParam::Hash hash;
      hash.consume(message.first(split));
      hash.consume(message.subspan(split));
      EXPECT_EQ(hex(hash.digest()), v.digest);
    }
  }
}

TYPED_TEST(Sha, OneMillionA) {
  const std::vector<uint8_t> a(1'000'000, 'a');
  EXPECT_EQ(TypeParam::of(a), TypeParam::million_a);
  // In pieces of 1000 (whole blocks and part ones) and of 4096 (whole
  // blocks from the input where the fill position allows), the last short.
  for (const size_t piece : {size_t{1000}, size_t{4096}, size_t{63}}) {
    SCOPED_TRACE(piece);
    typename TypeParam::Hash hash;
    // Pieces of 63 move the fill position back by one each time (63, 62, 61 and so on), so it
    // passes through every place in a block. 15,873 of them cover 999,999 bytes, and std::min cuts
    // the last piece to one byte.
    for (size_t at = 0; at < a.size(); at += piece) {
      hash.consume(std::span(a).subspan(at, std::min(piece, a.size() - at)));
    }
    EXPECT_EQ(hex(hash.digest()), TypeParam::million_a);
  }
}

// Lengths around the places where the padding and the blocks change.
TYPED_TEST(Sha, PaddingEdgesMatchTheReference) {
  struct Case {
    size_t length;
    const char* why;
  };
  // Padding is 0x80, then zeros up to 56 mod 64, then the 8-byte length. So 55 + 1 + 8 = 64 fits
  // one block, while 56 bytes need 64 of padding and end at 128.
  const Case cases[] = {
      {0, "empty: the padding block alone"},
      {1, "padding of 55 bytes"},
      {55, "padding is the single byte 0x80 and the length, one block"},
      {56, "no room for the length: two blocks"},
      {57, "63 bytes of padding, two blocks"},
      {63, "57 bytes of padding; the block fills on its last byte"},
      {64, "one whole block; the padding starts a new one"},
      {65, "one byte carried into the second block"},
      {119, "second block: padding is the single byte 0x80 and the length"},
      {120, "second block: no room for the length"},
      {127, "second block: 57 bytes of padding"},
      {128, "two whole blocks, compressed from the input"},
  };
  // Each case takes a prefix of this buffer, so a case longer than 128 needs a larger buffer:
  // first() past the end is undefined.
  const std::vector<uint8_t> data = test::random_bytes(128, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::span<const uint8_t> message = std::span(data).first(c.length);
    const std::string expected = TypeParam::reference(message);
    EXPECT_EQ(this->whole(message), expected);
    EXPECT_EQ(this->byte_by_byte(message), expected);
    for (size_t split = 0; split <= message.size(); ++split) {
      SCOPED_TRACE(split);
      typename TypeParam::Hash hash;
      hash.consume(message.first(split));
      hash.consume(message.subspan(split));
      EXPECT_EQ(hex(hash.digest()), expected);
    }
  }
}

TYPED_TEST(Sha, RandomMessagesInRandomPiecesMatchTheReference) {
  struct Case {
    size_t length;
    const char* why;
  };
  const Case cases[] = {
      {1000, "a few blocks, ending part way into one"},
      {4096, "whole blocks only"},
      {65'537, "one byte past a power of two"},
      {(1 << 20) + 3, "1 MiB and 3 bytes"},
  };
  // Shared by all the cases, so the pieces of one depend on the draws before it.
  std::mt19937_64 gen(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<uint8_t> data = test::random_bytes(c.length, c.length);
    // Mostly short pieces, which cross block edges in every way, with
    // occasional long ones that take whole blocks from the input; empty
    // pieces among them.
    std::uniform_int_distribution<size_t> short_piece(0, 130);
    std::uniform_int_distribution<size_t> long_piece(0, 20'000);
    typename TypeParam::Hash hash;
    // The step is made in the body, where the piece's length is known. An empty piece leaves the
    // position as it was, and the loop just draws again.
    for (size_t at = 0; at < data.size();) {
      // About one piece in four comes from the long range; the bytes that remain cap either kind,
      // so subspan stays inside the data.
      const size_t piece =
          std::min(data.size() - at, gen() % 4 == 0 ? long_piece(gen) : short_piece(gen));
      hash.consume(std::span(data).subspan(at, piece));
      at += piece;
    }
    EXPECT_EQ(hex(hash.digest()), TypeParam::reference(data));
  }
}

// The digest of a stream part way through leaves it to go on; a copy taken
// then goes on with other bytes on its own.
TYPED_TEST(Sha, DigestAndCopiesLeaveTheStreamAsItWas) {
  const std::vector<uint8_t> prefix = test::random_bytes(1000, 4);  // leaves 40 bytes in the block
  const std::vector<uint8_t> tail_a = test::random_bytes(300, 5);
  const std::vector<uint8_t> tail_b = test::random_bytes(77, 6);
  const auto joined = [&](const std::vector<uint8_t>& tail) {
    std::vector<uint8_t> all = prefix;
    all.insert(all.end(), tail.begin(), tail.end());
    return TypeParam::reference(all);
  };

  typename TypeParam::Hash original;
  original.consume(prefix);
  // Taken with a part-filled block and before any digest, so the copy must carry the buffered 40
  // bytes as well as the chaining state.
  typename TypeParam::Hash copy = original;
  EXPECT_EQ(hex(original.digest()), TypeParam::reference(prefix));
  // Had the first call padded the stream's own state, this digest would differ, and the bytes
  // consumed below would follow the padding.
  EXPECT_EQ(hex(original.digest()), TypeParam::reference(prefix)) << "a second digest differs";

  // The copy goes on first, so state shared between the two would spoil the original's digest as
  // well. Both tails run past the open block: 40 + 77 = 117 and 40 + 300 = 340 bytes.
  copy.consume(tail_b);
  original.consume(tail_a);
  EXPECT_EQ(hex(original.digest()), joined(tail_a));
  EXPECT_EQ(hex(copy.digest()), joined(tail_b));
}

TYPED_TEST(Sha, ConsumingNothingChangesNothing) {
  const std::vector<uint8_t> data = test::random_bytes(200, 2);
  // A fresh stream, a part-filled block, exactly two blocks, and one byte short of three (191 = 2
  // * 64 + 63).
  for (const size_t prefix : {size_t{0}, size_t{37}, size_t{128}, size_t{191}}) {
    SCOPED_TRACE(prefix);
    typename TypeParam::Hash hash;
    hash.consume(std::span(data).first(prefix));
    hash.consume({});  // a span with no data pointer at all
    // Also empty, but this span points into the data.
    hash.consume(std::span(data).subspan(prefix, 0));
    EXPECT_EQ(hex(hash.digest()), TypeParam::reference(std::span(data).first(prefix)));
  }
}

}  // namespace
}  // namespace pairmend
