// The shapes of damage as the command lines name them, and the estimate of
// a shape's confirmation that pairmend-apply widens its search by: its
// candidates and work against one scan of the whole file summed here, and
// the time as a person reads it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "confirm/file_pass.h"
#include "engine/damage.h"
#include "engine/search.h"
#include "search/burst_scan.h"

namespace pairmend {
namespace {

using enum DamageShape;

TEST(EstimateShape, CandidatesAndWorkAreTheWholeScansSummed) {
  // Lengths of one offset, of less than a task, and past one of the
  // search's steps, where the estimate scans in two; each shape whole and
  // after a narrower one (past the step, the sparse shape and the dense
  // one), at the program's spacing and a block's.
  struct Case {
    uint64_t len;
    BurstQuery query;
  };
  // A participant of throughput alone: a million lane-bytes a second.
  const std::vector<LaneCost> one_lane_per_us = {{0, 1e6, 0, 1, false}};
  std::vector<Case> cases;
  for (const uint64_t len : {uint64_t{1}, uint64_t{7}, uint64_t{4096 + 3}}) {
    for (const BurstQuery& q : {BurstQuery{pair, {}}, BurstQuery{adjacent, {}},
                                BurstQuery{adjacent, pair}, BurstQuery{up_to_3, adjacent},
                                BurstQuery{up_to_4, {}}, BurstQuery{up_to_4, pair}}) {
      cases.push_back({len, q});
    }
  }
  const uint64_t past_a_step = WINDOW_SCAN_OFFSETS + 4099;
  cases.push_back({past_a_step, {up_to_3, adjacent}});
  cases.push_back({past_a_step, {up_to_4, {}}});
  uint32_t syndrome = 0x9E3779B9u;
  for (const Case& c : cases) {
    syndrome = syndrome * 2654435761u + 1;
    const std::vector<Burst> all = scan_bursts(c.len, syndrome, c.query, 0, c.len);
    // The dense shape has about a candidate an offset, so that the sums
    // are of something.
    if (c.len == past_a_step && c.query.shape == up_to_4) {
      EXPECT_GT(all.size(), c.len / 2);
    }
    for (const uint64_t spacing : {uint64_t{64}, MD5_CHECKPOINT_BYTES}) {
      SCOPED_TRACE(::testing::Message() << c.len << " bytes, shape "
                                        << static_cast<int>(c.query.shape) << ", checkpoints every "
                                        << spacing);
      uint64_t work = 0;
      for (const Burst& b : all) work += c.len - b.offset / spacing * spacing;
      const ShapeEstimate e = estimate_shape(c.len, syndrome, c.query, spacing, one_lane_per_us);
      EXPECT_EQ(e.candidates, all.size());
      EXPECT_EQ(e.work, work);
      // One chunk, its lanes rounded up to whole ones over whole blocks.
      const double size = double(c.len);
      const double most = double(work) + 64 * (double(work) / size + 1) + size + 63;
      EXPECT_GE(e.seconds * 1e6, double(work) * (1 - 1e-12));
      EXPECT_LE(e.seconds * 1e6, most);
    }
  }
  // A rate not measured leaves the time unknown, but the rest counted.
  const ShapeEstimate measured = estimate_shape(4099, 0x5EEDu, {up_to_3, {}}, 64, one_lane_per_us);
  const ShapeEstimate unmeasured = estimate_shape(4099, 0x5EEDu, {up_to_3, {}}, 64, {});
  EXPECT_GT(measured.candidates, 0u);
  EXPECT_EQ(unmeasured.candidates, measured.candidates);
  EXPECT_EQ(unmeasured.work, measured.work);
  EXPECT_EQ(unmeasured.seconds, std::numeric_limits<double>::infinity());
  // A file that already has its CRC-32 has nothing to confirm.
  const ShapeEstimate none = estimate_shape(5000, 0, {up_to_4, {}}, 64, one_lane_per_us);
  EXPECT_EQ(none.candidates, 0u);
  EXPECT_EQ(none.work, 0u);
  EXPECT_EQ(none.seconds, 0);
}

// The time as the sweep would share it: a device beside the cores takes
// its part where it is fast enough, and none where its floor alone is
// longer than the cores need; with few lanes, the cores' own floor (one
// batch on one core) is the time, not the lanes over their throughput.
TEST(EstimateShape, TimeFromTheParticipantsModels) {
  const uint64_t len = uint64_t{64} << 20;
  const uint32_t syndrome = 0x1234567u;
  const BurstQuery pairs{DamageShape::pair, {}};
  const LaneCost cores = {32 * 64 / 7e9, 2 * 7e9, 0, 32, false};
  const LaneCost fast = {64 / 150e6, 1e12, 0.2e-3, 1, false};
  const LaneCost slow = {1.0, 1e12, 0, 1, false};  // a second a block for one lane
  const auto seconds = [&](std::vector<LaneCost> participants) {
    return estimate_shape(len, syndrome, pairs, MD5_CHECKPOINT_BYTES, participants).seconds;
  };
  const std::vector<LaneCost> just_cores = {cores};
  const ShapeEstimate alone = estimate_shape(len, syndrome, pairs, MD5_CHECKPOINT_BYTES, just_cores);
  ASSERT_GT(alone.candidates, 100u);
  EXPECT_GT(alone.seconds, double(alone.work) / cores.throughput);
  EXPECT_LT(seconds({cores, fast}), 0.5 * alone.seconds);
  EXPECT_DOUBLE_EQ(seconds({cores, slow}), alone.seconds);
}

TEST(AboutTime, EachUnitFromItsBoundary) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "about 1 s"},
      {0.4, "about 1 s"},
      {40, "about 40 s"},
      {89.4, "about 89 s"},
      {89.6, "about 90 s"},
      {90, "about 2 min"},
      {150, "about 3 min"},
      {89 * 60, "about 89 min"},
      {90 * 60 - 1, "about 90 min"},
      {90 * 60, "about 2 h"},
      {3 * 3600, "about 3 h"},
      {48 * 3600 - 1, "about 48 h"},
      {48 * 3600, "about 2 days"},
      {400 * 86400, "about 400 days"},
      // Up to 4 bytes in a 1 TB file on one slow core, about.
      {86400 * 1e12, "about 1000000000000 days"},
      {std::numeric_limits<double>::infinity(), "longer than can be said"},
      {std::nan(""), "longer than can be said"},
  };
  for (const Case& c : cases) EXPECT_EQ(about_time(c.seconds), c.text) << c.seconds;
}

TEST(ParseDamage, TheFourNamesAndNothingElse) {
  const DamageShape shapes[] = {pair, adjacent, up_to_3, up_to_4};
  const char* names[] = {"pair", "adjacent", "3", "4"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(parse_damage(names[i]), shapes[i]) << names[i];
    // The option that searches a shape names it back.
    EXPECT_EQ(damage_option(shapes[i]), std::string("--damage ") + names[i]);
    EXPECT_EQ(parse_damage(damage_option(shapes[i]).substr(9)), shapes[i]) << names[i];
  }
  for (const char* wrong : {"", "1", "2", "5", "Pair", "ADJACENT", "up_to_3", "03", " 3", "4 ",
                            "pairs", "adjacent\n"}) {
    EXPECT_EQ(parse_damage(wrong), std::nullopt) << "'" << wrong << "'";
  }
  // A value from another rank, outside the shapes, is shown, not read
  // past the names.
  EXPECT_EQ(damage_option(static_cast<DamageShape>(200)), "--damage ?");
}

}  // namespace
}  // namespace pairmend
