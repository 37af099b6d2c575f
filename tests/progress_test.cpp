// The progress line's text.
#include <gtest/gtest.h>

#include <string>

#include "engine/progress.h"

namespace pairmend {
namespace {

// Compares the status line and the transfer rate with answers worked out beforehand. The first
// test formats independent samples, each with a terminal width, and expects the exact text. The
// second feeds one rate object a series of looks in time order, so each answer depends on the
// looks added before it. A failure prints the row's reason or its time.
struct StatusCase {
  StatusSample sample;
  // The text may take three columns less than this, but at least one: 21 leaves the 18 characters
  // of "confirming 840 can", and 3 still leaves "c".
  unsigned columns;
  const char* expected;
  const char* why;
};

TEST(StatusText, Table) {
  const StatusCase cases[] = {
      {{Stage::reading, 0, 0, 0, {}}, 80, "reading the file", "nothing known yet"},
      {{Stage::reading, 0, 3'000'000, 0, {}}, 80, "reading the file: 3.00 MB",
       "a pipe has no size: bytes read, no percent"},
      {{Stage::reading, 0, 37, 100, {}}, 80, "reading the file: 37%", "no rate before a second look"},
      {{Stage::scan, 0, 999, 1000, {}}, 80, "scanning offsets: 99%", "percent rounds down: 100% only when done"},
      {{Stage::scan, 0, 50, 100, 10.0}, 80, "scanning offsets: 50%, 10 B/s, 0:05 left", "rate and time left; whole bytes"},
      {{Stage::hashing, 0, 1, 4, 1.0}, 80, "hashing the file: 25%, 1 B/s, 0:03 left", "3 bytes at 1 B/s"},
      {{Stage::confirming, 840, 0, 100, {}}, 80, "confirming 840 candidates: 0%", "count in the stage"},
      {{Stage::confirming, 1, 0, 100, {}}, 80, "confirming 1 candidate: 0%", "singular"},
      {{Stage::confirming, 2, 60, 100, 23.1e9}, 80, "confirming 2 candidates: 60%, 23.1 GB/s, 0:00 left",
       "under half a second left rounds to 0:00"},
      {{Stage::confirming, 840, 37, 100, 23.1e9, "2 cores + RTX 4090"}, 80,
       "confirming 840 candidates on 2 cores + RTX 4090: 37%, 23.1 GB/s, 0:00 left",
       "the devices at work"},
      {{Stage::confirming, 9, 10, 100, 1.0, "", 40}, 80,
       "confirming 9 candidates: 10%, 1 B/s, 0:30 left in this group",
       "a group from the end: the time to its end, said so"},
      {{Stage::confirming, 9, 10, 100, 1.0, "", 100}, 80,
       "confirming 9 candidates: 10%, 1 B/s, 1:30 left", "the last group ends with the work"},
      {{Stage::reading, 0, 37, 100, {}, "", 0, "3 of 50 files, 'disc.iso'"}, 80,
       "3 of 50 files, 'disc.iso': reading the file: 37%", "a batch's files, before the stage"},
      {{Stage::scan, 0, 50, 100, {}, "2 cores + RTX 4090"}, 80, "scanning offsets: 50%",
       "devices are named only where they work"},
      {{Stage::writing, 840, 400'000'000, 1'600'000'000, 800e6, "2 cores + RTX 4090"}, 80,
       "writing the copy: 25%, 800 MB/s, 0:02 left", "pairmend-apply's copy: no candidates, no devices"},
      {{Stage::checking, 840, 1'200'000'000, 1'600'000'000, 2e9}, 80,
       "reading the copy back: 75%, 2.00 GB/s, 0:00 left", "and its read back"},
      {{Stage::scan, 0, 0, 100'000'000'000, 1e6}, 80, "scanning offsets: 0%, 1.00 MB/s, 27:46:40 left",
       "hours"},
      {{Stage::scan, 0, 0, 3'600'000, 1000}, 80, "scanning offsets: 0%, 1.00 kB/s, 1:00:00 left",
       "exactly an hour"},
      {{Stage::scan, 0, 0, 3'599'000, 1000}, 80, "scanning offsets: 0%, 1.00 kB/s, 59:59 left",
       "a second under an hour"},
      {{Stage::reading, 0, 999'499, 0, {}}, 80, "reading the file: 999 kB", "rounds within the unit"},
      {{Stage::reading, 0, 999'500, 0, {}}, 80, "reading the file: 1.00 MB",
       "rounding up to 1000 moves to the next unit"},
      {{Stage::reading, 0, 150, 100, 5.0}, 80, "reading the file: 100%, 5 B/s",
       "a file that grew: done past the total, no time left"},
      {{Stage::confirming, 840, 37, 100, 23.1e9}, 21, "confirming 840 can",
       "cut to the width less three: no wrap, and room for the terminal's ^C"},
      {{Stage::confirming, 840, 37, 100, 23.1e9}, 3, "c", "a terminal too narrow for any room"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_text(c.sample, c.columns), c.expected) << c.why;
  }
}

TEST(RecentRate, FollowsTheLastSecondsNotTheWholeStage) {
  struct Look {
    double seconds;
    // A running total since the start, not the bytes moved since the previous look.
    uint64_t done;
    // The rate expected once this look has been added; empty while no bytes have moved.
    std::optional<double> rate;
  };
  // A stage that waits for 2 s, then does 100 B/s, then slows to 10 B/s.
  const Look looks[] = {
      {0.0, 0, {}},        // nothing moved yet
      {1.0, 0, {}},
      {2.0, 0, {}},
      {3.0, 100, 100.0 / 3},  // since the start: the window is not full yet
      {4.0, 200, 200.0 / 3},  // from 1.0: the newest look at least 3 s old
      {5.0, 300, 100.0},      // from 2.0: the wait has left the window
      {6.0, 400, 100.0},
      {7.0, 410, 70.0},
      {8.0, 420, 40.0},
      {9.0, 430, 10.0},       // the slowdown alone
  };
  // One object takes all the looks in order, since a rate needs the earlier ones. At 7.0 the look
  // to measure from is 4.0, so (410 - 200) / 3 gives 70.
  RecentRate rate;
  for (const Look& l : looks) {
    const auto got = rate.add(l.seconds, l.done);
    // This has to stop the test on a mismatch, because the comparison below dereferences both
    // values after testing only one.
    ASSERT_EQ(got.has_value(), l.rate.has_value()) << l.seconds;
    if (got) {
      EXPECT_NEAR(*got, *l.rate, 1e-9) << l.seconds;
    }
  }
}

}  // namespace
}  // namespace pairmend
