// Candidate confirmation, against OpenSSL's MD5 of each corrected file.
#include <gtest/gtest.h>

#include <random>

#include "md5/confirm.h"
#include "support/reference.h"

namespace pairmend {
namespace {

using test::openssl_md5;
using test::random_bytes;

std::vector<uint8_t> corrected(std::vector<uint8_t> data, const Candidate& c) {
  data[c.offset] ^= static_cast<uint8_t>(c.pattern & 0xFF);
  data[c.offset + 1] ^= static_cast<uint8_t>(c.pattern >> 8);
  return data;
}

// What confirmation must return, one whole MD5 per candidate.
std::vector<Match> reference(const std::vector<uint8_t>& data, const std::vector<Candidate>& list,
                             const Md5Digest& target) {
  std::vector<Match> out;
  for (const auto& c : list) {
    const auto fixed = corrected(data, c);
    if (openssl_md5(fixed) == target) out.push_back({c.offset, {fixed[c.offset], fixed[c.offset + 1]}});
  }
  return out;
}

TEST(Confirm, EdgeCandidatesAgainstWholeFileDigests) {
  // Lengths around MD5's 64-byte block and its 56-byte padding limit.
  for (const size_t len : {2, 4, 56, 58, 64, 66, 130, 1000}) {
    const auto data = random_bytes(len, len);
    std::vector<std::vector<Candidate>> cases = {
        {{0, 0x1234}},               // nothing hashed before the first copy
        {{len - 2, 0xFFFF}},         // nothing left to hash after the copy
        {{0, 0x00FF}, {0, 0x7700}},  // the same offset twice: two checks
    };
    if (len >= 6) {
      // Adjacent offsets: each snapshot sees its neighbours unchanged.
      cases.push_back({{0, 0x0001}, {2, 0x0100}, {len - 2, 0x8080}});
    }
    for (const auto& list : cases) {
      for (const auto& pick : list) {
        SCOPED_TRACE(::testing::Message() << len << " " << pick.offset << " " << pick.pattern);
        const Md5Digest target = openssl_md5(corrected(data, pick));
        auto copy = list;
        const auto got = confirm_candidates(data, std::move(copy), target);
        EXPECT_EQ(got, reference(data, list, target));
        EXPECT_FALSE(got.empty());
      }
    }
  }
}

TEST(Confirm, ManyCandidatesSameResultOnOneThreadAndMany) {
  const size_t len = 20000;
  const auto data = random_bytes(len, 1);
  std::mt19937_64 gen(2);
  std::vector<Candidate> list;
  for (uint64_t o = 0; o < len; o += 2 * (1 + gen() % 40)) list.push_back({o, static_cast<uint16_t>(gen())});
  // Pattern 0 at three offsets: all three give the unchanged file.
  for (auto& c : list) {
    if (c.offset % 7 == 0) c.pattern = 0;
  }
  const Md5Digest target = openssl_md5(data);
  const auto expected = reference(data, list, target);
  ASSERT_GE(expected.size(), 3u);
  for (const unsigned threads : {1u, 5u}) {
    WorkerPool pool(threads);
    auto copy = list;
    EXPECT_EQ(confirm_candidates(data, std::move(copy), target, pool), expected) << threads;
  }
}

TEST(Confirm, UnchangedFileWithPatternZeroEverywhere) {
  // Syndrome 0: every even offset with pattern 0. All confirm, or none do.
  const auto data = random_bytes(300, 8);
  std::vector<Candidate> list;
  for (uint64_t o = 0; o < data.size(); o += 2) list.push_back({o, 0});
  auto copy = list;
  const auto all = confirm_candidates(data, std::move(copy), openssl_md5(data));
  ASSERT_EQ(all.size(), list.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i], (Match{2 * i, {data[2 * i], data[2 * i + 1]}}));
  }
  Md5Digest wrong = openssl_md5(data);
  wrong[15] ^= 1;
  EXPECT_TRUE(confirm_candidates(data, std::move(list), wrong).empty());
}

using ConfirmDeathTest = ::testing::Test;

TEST(ConfirmDeathTest, GuardsStopWithTheirTexts) {
  const auto data = random_bytes(6, 3);
  const Md5Digest target{};
  EXPECT_EXIT(confirm_candidates(data, {{6, 0}}, target), ::testing::ExitedWithCode(101),
              "\nindex out of bounds: the len is 6 but the index is 6\n");
  EXPECT_EXIT(confirm_candidates(data, {{5, 0}}, target), ::testing::ExitedWithCode(101),
              "\nindex out of bounds: the len is 6 but the index is 6\n");
  EXPECT_EXIT(confirm_candidates(data, {{4, 0}, {2, 0}}, target), ::testing::ExitedWithCode(101),
              "\nslice index starts at 4 but ends at 2\n");
  PendingCheck past_end{5, {0, 0}, Md5Context{}};
  EXPECT_EXIT(complete_check(past_end, data, target), ::testing::ExitedWithCode(101),
              "\nrange start index 7 out of range for slice of length 6\n");
}

}  // namespace
}  // namespace pairmend
