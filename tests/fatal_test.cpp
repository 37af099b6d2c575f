// Fatal stops: the diagnostic's frame and message, from the main thread
// and from workers, one whole diagnostic when many threads stop at once.
#include <gtest/gtest.h>

#include <string>

#include "parallel/worker_pool.h"
#include "platform/fatal.h"

namespace pairmend {
namespace {

using FatalStopDeathTest = ::testing::Test;

// GoogleTest matches with POSIX regular expressions on Linux and with its own
// simple ones on Windows, which know no bracket classes but have \\d; POSIX
// has no \\d. Neither form of a digit run matches a line feed, so the
// patterns pin the diagnostic line by line.
#if defined(GTEST_USES_SIMPLE_RE) && GTEST_USES_SIMPLE_RE
#define DIGIT "\\d"
#define WORKER_OF_EIGHT "\\d"
#else
#define WORKER_OF_EIGHT "[0-7]"
#define DIGIT "[0-9]"
#endif
#define DIGITS DIGIT "+"
#define NOTE_LINE "note: for a backtrace, break on pairmend::fatal_stop in a debugger\n"

TEST(FatalStopDeathTest, StopInWorkerNamesTheWorkerAndEndsTheProgram) {
  EXPECT_EXIT(
      {
        WorkerPool pool(1);
        pool.run(1, [](size_t) { fatal_stop("stopped in a task"); });
      },
      ::testing::ExitedWithCode(FATAL_EXIT_STATUS),
      "^\nthread 'worker-0' \\(" DIGITS "\\) stopped at tests/fatal_test\\.cpp:" DIGITS ":" DIGITS ":\n"
      "stopped in a task\n" NOTE_LINE "$");
}

TEST(FatalStopDeathTest, ManyThreadsStoppingWriteOneWholeDiagnostic) {
  EXPECT_EXIT(
      {
        WorkerPool pool(8);
        pool.run(64, [](size_t i) { fatal_stop("task " + std::to_string(i)); });
      },
      ::testing::ExitedWithCode(FATAL_EXIT_STATUS),
      "^\nthread 'worker-" WORKER_OF_EIGHT "' \\(" DIGITS "\\) stopped at tests/fatal_test\\.cpp:" DIGITS ":" DIGITS
      ":\ntask " DIGITS "\n" NOTE_LINE "$");
}

TEST(FatalStopDeathTest, HintIsLeftOutWhenStandardErrorIsNoTerminal) {
  // A death test reads standard error through a pipe: the diagnostic must
  // end with its closing note, as it would without a hint. The hint on a
  // terminal is terminal_test's.
  EXPECT_EXIT(fatal_stop("stopped with a hint", "the hint\n"), ::testing::ExitedWithCode(FATAL_EXIT_STATUS),
              "^\nthread 'main' \\(" DIGITS "\\) stopped at tests/fatal_test\\.cpp:" DIGITS ":" DIGITS
              ":\nstopped with a hint\n" NOTE_LINE "$");
}

TEST(FatalStopDeathTest, HintFollowsOnAPipeTooInAProgramThatHintsEverywhere) {
  // pairmend-apply's choice, made in the dying child alone.
  EXPECT_EXIT(
      {
        give_hints_everywhere();
        fatal_stop("stopped with a hint", "the hint\n");
      },
      ::testing::ExitedWithCode(FATAL_EXIT_STATUS),
      "^\nthread 'main' \\(" DIGITS "\\) stopped at tests/fatal_test\\.cpp:" DIGITS ":" DIGITS
      ":\nstopped with a hint\n" NOTE_LINE "hint: the hint\n$");
}

TEST(FatalStopDeathTest, EqualityFailureShowsBothSides) {
  EXPECT_EXIT(check_eq(65535, 65536), ::testing::ExitedWithCode(FATAL_EXIT_STATUS),
              "\nthread 'main' .*\nassertion `left == right` failed\n  left: 65535\n right: 65536\n");
}

}  // namespace
}  // namespace pairmend
