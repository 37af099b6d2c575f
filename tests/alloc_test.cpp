// This test program links the program's replacement of operator new, so a
// failed allocation here behaves as it does in pairmend.
#include <gtest/gtest.h>

#include <new>

#include "support/sanitizer.h"

// ThreadSanitizer's allocator would end the process itself on an allocation
// it cannot satisfy; told to return null instead, it lets the program's own
// handling run, which is what these tests are about.
#if PAIRMEND_TEST_TSAN
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using pairmend::test::ADDRESS_SANITIZED;

// Volatile, so the compiler cannot drop the allocation it feeds.
volatile size_t huge = size_t{1} << 62;
void* volatile sink = nullptr;

TEST(OutOfMemoryDeathTest, AbortsNamingTheBytesAskedFor) {
  if (ADDRESS_SANITIZED) GTEST_SKIP() << "AddressSanitizer's allocator reports this itself";
  EXPECT_DEATH(sink = new char[huge], "^memory allocation of 4611686018427387904 bytes failed\n$");
}

TEST(OutOfMemory, NothrowFormReturnsNull) {
  if (ADDRESS_SANITIZED) GTEST_SKIP() << "AddressSanitizer's allocator reports this itself";
  char* p = new (std::nothrow) char[huge];
  EXPECT_EQ(p, nullptr);
  delete[] p;
}

}  // namespace
