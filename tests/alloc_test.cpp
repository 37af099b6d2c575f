// This test program links the program's replacement of operator new, so a
// failed allocation here behaves as it does in pairmend.
#include <gtest/gtest.h>

#include <new>

#include "support/sanitizer.h"

namespace {

using pairmend::test::SANITIZED;

// Volatile, so the compiler cannot drop the allocation it feeds.
volatile size_t huge = size_t{1} << 62;
void* volatile sink = nullptr;

TEST(OutOfMemoryDeathTest, AbortsNamingTheBytesAskedFor) {
  if (SANITIZED) GTEST_SKIP() << "the sanitizer's allocator reports this itself";
  EXPECT_DEATH(sink = new char[huge], "^memory allocation of 4611686018427387904 bytes failed\n$");
}

TEST(OutOfMemory, NothrowFormReturnsNull) {
  if (SANITIZED) GTEST_SKIP() << "the sanitizer's allocator reports this itself";
  char* p = new (std::nothrow) char[huge];
  EXPECT_EQ(p, nullptr);
  delete[] p;
}

}  // namespace
