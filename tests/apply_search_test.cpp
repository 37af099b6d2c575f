// pairmend-apply's widening, through its search with the budget set: no
// test's outcome hangs on the machine's speed. A budget of 0 widens
// nothing and leaves every wider shape with its estimate; an endless one
// widens until a repair, and a --damage search never widens.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <variant>
#include <utility>
#include <string>
#include <vector>

#include "apply/apply_saved_search.h"
#include "apply/apply_search.h"
#include "confirm/sweep_record.h"
#include "engine/saved_sweep.h"
#include "engine/run_input.h"
#include "search/burst_scan.h"
#include "support/damaged_file.h"
#include "support/reference.h"
#include "support/files.h"
#include "support/run_program.h"
#include "support/scoped_variable.h"

namespace pairmend {
namespace {

using enum DamageShape;

constexpr double ENDLESS = std::numeric_limits<double>::infinity();

OsString os_text(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end())).native();
}

struct Ran {
  ApplySearch search;
  uint64_t len = 0;
  uint32_t syndrome = 0;
  uint64_t confirmed = 0;  // the bytes the last confirmation hashed
};

// Without `saves`, never saved: never the user's state folder.
Ran run(const test::DamagedFile& d, std::optional<DamageShape> damage, double budget,
        RunSaves* saves = nullptr) {
  ApplyOptions options;
  options.no_save = saves == nullptr;
  options.damage = damage;
  options.operands = {os_text(d.path), os_text(d.crc), os_text(d.md5)};
  Progress progress;
  RunInput input = open_operands(options.operands, progress, FileLengths::any);
  Ran ran;
  ran.search = search_for_repair(options, input, progress, budget, saves);
  ran.len = input.infile.length;
  ran.syndrome = input.target_crc ^ input.infile.crc;
  ran.confirmed = progress.confirming.done.load();
  return ran;
}

size_t whole_candidates(const Ran& r, DamageShape shape) {
  return scan_bursts(r.len, r.syndrome, {shape, std::nullopt}, 0, r.len).size();
}

TEST(Widening, NoBudgetLeavesEveryWiderShapeWithItsEstimate) {
  // Bytes 5 and 6: no aligned pair mends them.
  const auto d = test::write_damaged("widen-none.bin", test::random_bytes(1 << 16, 81), 5, 0x2211);
  const Ran r = run(d, std::nullopt, 0);
  EXPECT_TRUE(r.search.result.matches.empty());
  EXPECT_EQ(r.search.widest, pair);
  ASSERT_EQ(r.search.left.size(), 3u);
  DamageShape expected = adjacent;
  for (const ShapeLeft& left : r.search.left) {
    SCOPED_TRACE(static_cast<int>(left.shape));
    EXPECT_EQ(left.shape, expected);
    // What --damage would search: the whole shape.
    EXPECT_EQ(left.estimate.candidates, whole_candidates(r, left.shape));
    EXPECT_GT(left.estimate.work, 0u);
    EXPECT_TRUE(std::isfinite(left.estimate.seconds) && left.estimate.seconds > 0);
    expected = static_cast<DamageShape>(static_cast<int>(expected) + 1);
  }
  // Wider costs more: about 2, 512 and 131,072 times the pairs' work.
  EXPECT_LT(r.search.left[0].estimate.work, r.search.left[1].estimate.work);
  EXPECT_LT(r.search.left[1].estimate.work, r.search.left[2].estimate.work);
  // What the terminal is told: the shape searched, then a line for each
  // shape left, each with its estimate and option.
  const std::string text = shapes_left_text(r.search);
  const std::pair<std::string, std::string> lines[] = {
      {"pairmend-apply: no repair of an aligned pair; 2 adjacent bytes would take about ",
       " here: --damage adjacent"},
      {"pairmend-apply: up to 3 bytes would take about ", " here: --damage 3"},
      {"pairmend-apply: up to 4 bytes would take about ", " here: --damage 4"},
  };
  size_t at = 0;
  for (const auto& [starts, ends] : lines) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << text;
    const std::string line = text.substr(at, end - at);
    EXPECT_TRUE(line.starts_with(starts) && line.ends_with(ends)) << line;
    // "about N s", "about N min": a whole number and a unit between.
    const std::string about = line.substr(starts.size(), line.size() - starts.size() - ends.size());
    const size_t space = about.find(' ');
    EXPECT_TRUE(space > 0 && space != std::string::npos &&
                about.find_first_not_of("0123456789") == space)
        << about;
    at = end + 1;
  }
  EXPECT_EQ(at, text.size()) << text;
}

TEST(Widening, GoesOnUntilAShapeGivesTheRepair) {
  struct Case {
    const char* why;
    uint64_t offset;
    uint16_t pattern;
    DamageShape widest;
    uint64_t printed_at;
  };
  const Case cases[] = {
      {"an aligned pair: no widening", 0x100, 0x0101, pair, 0x100},
      {"bytes 5 and 6", 5, 0x2211, adjacent, 5},
      {"an odd pair at the file's end", (1 << 16) - 3, 0x8001, adjacent, (1 << 16) - 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto d = test::write_damaged("widen-found.bin", test::random_bytes(1 << 16, 82),
                                       c.offset, c.pattern);
    const Ran r = run(d, std::nullopt, ENDLESS);
    ASSERT_EQ(r.search.result.matches.size(), 1u);
    EXPECT_EQ(r.search.result.matches[0].offset, c.printed_at);
    EXPECT_EQ(r.search.widest, c.widest);
    EXPECT_TRUE(r.search.left.empty());
    EXPECT_EQ(shapes_left_text(r.search), "");
  }
}

TEST(Widening, WithoutARepairSearchesEveryShapeOnceAndSumsTheirCandidates) {
  // A file damaged in five bytes, which no correction of up to four
  // reaches.
  auto target = test::random_bytes(4096, 83);
  auto damaged = target;
  for (int i = 0; i < 5; ++i) damaged[1000 + i] ^= 0x5A;
  test::DamagedFile d = test::write_damaged("widen-all.bin", damaged, 0, 0);
  d.crc = test::crc_hex(test::zlib_crc32(target));
  d.md5 = test::hex_of(test::reference_md5(target));
  const Ran r = run(d, std::nullopt, ENDLESS);
  EXPECT_TRUE(r.search.result.matches.empty());
  EXPECT_EQ(r.search.widest, up_to_4);
  EXPECT_TRUE(r.search.left.empty());
  // The shapes nest, so the narrower ones' candidates and those after
  // them are the widest shape's, each once.
  EXPECT_EQ(r.search.result.candidates, whole_candidates(r, up_to_4));
}

TEST(Widening, StopsWhereTheMd5IsTheDamagedFilesOwn) {
  // The damaged file's MD5 with the intact file's CRC-32: a wider shape
  // could only find a collision.
  auto d = test::write_damaged("widen-own.bin", test::random_bytes(1 << 16, 85), 5, 0x2211);
  d.md5 = test::hex_of(test::reference_md5(d.damaged));
  const Ran r = run(d, std::nullopt, ENDLESS);
  EXPECT_TRUE(r.search.result.matches.empty());
  EXPECT_LT(r.search.widest, up_to_4);
  ASSERT_TRUE(r.search.result.file_md5.has_value());
  EXPECT_EQ(*r.search.result.file_md5, test::reference_md5(d.damaged));
}

TEST(Widening, ADamageAskedForIsSearchedAloneAndNeverWidened) {
  const auto d = test::write_damaged("widen-asked.bin", test::random_bytes(1 << 16, 84), 5, 0x2211);
  const Ran asked = run(d, pair, ENDLESS);
  EXPECT_TRUE(asked.search.result.matches.empty());
  EXPECT_EQ(asked.search.widest, pair);
  EXPECT_TRUE(asked.search.left.empty());
  const Ran wide = run(d, up_to_3, 0);
  ASSERT_EQ(wide.search.result.matches.size(), 1u);
  EXPECT_EQ(wide.search.result.matches[0].offset, 5u);
  EXPECT_EQ(wide.search.result.candidates, whole_candidates(wide, up_to_3));
}

#ifndef _WIN32
// In a scratch state folder ($XDG_STATE_HOME; Windows's is the user's own,
// which no variable moves). Bytes 5 and 6: the pairs' search is over
// without a repair, the adjacent bytes' with one; both stay saved until
// the run settles them.
TEST(SavedShapes, OverOnesAreNotConfirmedAgainAndTheirRepairIsCheckedFromTheFile) {
  const std::string states = test::new_folder("saved-shapes");
  const test::ScopedVariable state_home("XDG_STATE_HOME", states.c_str());
  const std::string folder = states + "/pairmend";
  const auto d = test::write_damaged("saved-shapes.bin", test::random_bytes(1 << 16, 86), 5, 0x2211);
  const auto sweeps = [&] {
    std::set<std::string> names;
    for (const std::string& name : test::names_in(folder)) {
      if (name.ends_with(".sweep")) names.insert(name);
    }
    return names;
  };

  RunSaves first;
  const Ran found = run(d, std::nullopt, ENDLESS, &first);
  ASSERT_EQ(found.search.result.matches.size(), 1u);
  EXPECT_EQ(found.search.widest, adjacent);
  EXPECT_GT(found.confirmed, 0u);
  settle_saved_searches(first, /*keep=*/true);
  const std::set<std::string> kept = sweeps();
  EXPECT_EQ(kept.size(), 2u) << "the pairs' search and the adjacent bytes'";

  RunSaves second;
  const Ran again = run(d, std::nullopt, ENDLESS, &second);
  EXPECT_EQ(again.search.result.matches, found.search.result.matches);
  EXPECT_EQ(again.search.widest, adjacent);
  EXPECT_EQ(again.confirmed, 0u) << "no candidate of either shape confirmed again";
  EXPECT_EQ(sweeps(), kept);
  settle_saved_searches(second, /*keep=*/false);
  EXPECT_TRUE(sweeps().empty()) << "the result used, both go";

  // A record over with a repair that the file does not give: the shape is
  // searched afresh, and the true repair found. (The pairs' record, over
  // without one, is taken as it is.)
  RunSaves third;
  (void)run(d, std::nullopt, ENDLESS, &third);
  settle_saved_searches(third, /*keep=*/true);
  Progress progress;
  const std::vector<OsString> operands = {os_text(d.path), os_text(d.crc), os_text(d.md5)};
  const RunInput input = open_operands(operands, progress, FileLengths::any);
  for (const BurstQuery& query : {BurstQuery{pair, std::nullopt}, BurstQuery{adjacent, pair}}) {
    const SweepKey key = sweep_key(input, {}, query, SweepKey::FIRST_REPAIR);
    const OsString path = *user_state_path(key);
    std::optional<SweepState> state = load_sweep(path, key);
    ASSERT_TRUE(state && state->complete);
    EXPECT_EQ(state->found_before.size(), query.shape == pair ? 0u : 1u);
    for (Match& m : state->found_before) m.corrected[0] ^= 0x01;
    ASSERT_EQ(replace_file(path, encode_sweep(key, *state)), std::nullopt);
  }
  RunSaves fourth;
  const Ran afresh = run(d, std::nullopt, ENDLESS, &fourth);
  EXPECT_EQ(afresh.search.result.matches, found.search.result.matches);
  EXPECT_GT(afresh.confirmed, 0u) << "confirmed afresh";
  settle_saved_searches(fourth, /*keep=*/false);
  EXPECT_TRUE(sweeps().empty());
}
#endif

}  // namespace
}  // namespace pairmend
