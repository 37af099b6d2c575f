// Which repair pairmend-apply writes. Several repairs at once need an MD5
// collision, so the end-to-end test cannot reach that case; here it is.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "apply/repair_choice.h"

namespace pairmend {
namespace {

TEST(ChooseRepair, OneWrittenNoneOrSeveralRefused) {
  const Match a{0x10, {1, 2}}, b{0x20, {3, 4}}, b2{0x20, {5, 6}};
  struct Case {
    std::vector<Match> matches;
    std::optional<uint64_t> offset;
    RepairChoice::Outcome outcome;
    Match repair;
    const char* why;
  };
  const Case cases[] = {
      {{}, {}, RepairChoice::none, {}, "nothing found"},
      {{}, 0x10, RepairChoice::none, {}, "nothing found, an offset asked for"},
      {{a}, {}, RepairChoice::one, a, "the only one"},
      {{a, b}, {}, RepairChoice::several, {}, "two, none chosen"},
      {{a, b}, 0x20, RepairChoice::one, b, "two, one chosen by its offset"},
      {{a, b}, 0x30, RepairChoice::none_at_offset, {}, "an offset with no repair"},
      {{a}, 0x20, RepairChoice::none_at_offset, {}, "the only one, but not at the offset"},
      {{a, b, b2}, 0x20, RepairChoice::several, {}, "two patterns at the offset asked for"},
  };
  for (const Case& c : cases) {
    const RepairChoice got = choose_repair(c.matches, c.offset);
    EXPECT_EQ(got.outcome, c.outcome) << c.why;
    if (c.outcome == RepairChoice::one) {
      EXPECT_EQ(got.repair, c.repair) << c.why;
    }
  }
}

}  // namespace
}  // namespace pairmend
