// An operating-system error in words: a person's (os_error_text) and a
// diagnostic's (describe).
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace pairmend {
namespace {

TEST(OsErrorText, TheSystemsWordsOnceOrTheKindsName) {
  const OsError full{ErrorKind::storage_full, 28, "No space left on device"};
  EXPECT_EQ(os_error_text(full), "No space left on device (os error 28)");
  EXPECT_EQ(os_error_text({ErrorKind::storage_full, 0, {}}), "storage full");
  EXPECT_EQ(os_error_text({ErrorKind::other, 5, {}}), "other error (os error 5)");
  // The diagnostics of pairmend keep their form.
  EXPECT_EQ(describe(full), "storage full (os error 28): No space left on device");
  EXPECT_EQ(describe({ErrorKind::out_of_memory, 0, {}}), "out of memory");
}

}  // namespace
}  // namespace pairmend
