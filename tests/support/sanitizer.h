#pragma once

// Which sanitizer this test was built with. GCC names them with
// __SANITIZE_*__, Clang with __has_feature; the macros are for the places
// that must differ in the preprocessor (a runtime's default options).
#if defined(__SANITIZE_ADDRESS__)
#define PAIRMEND_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAIRMEND_TEST_ASAN 1
#endif
#endif
#ifndef PAIRMEND_TEST_ASAN
#define PAIRMEND_TEST_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define PAIRMEND_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PAIRMEND_TEST_TSAN 1
#endif
#endif
#ifndef PAIRMEND_TEST_TSAN
#define PAIRMEND_TEST_TSAN 0
#endif

namespace pairmend::test {

inline constexpr bool ADDRESS_SANITIZED = PAIRMEND_TEST_ASAN != 0;
inline constexpr bool THREAD_SANITIZED = PAIRMEND_TEST_TSAN != 0;

// The suite builds the program with the same flags as the tests, so this
// tells about the program too. Under either sanitizer the address space is
// reserved in bulk (shadow memory), so the program cannot run under an
// address-space limit at all, and failed allocations are the sanitizer's
// to report: tests of memory limits skip.
inline constexpr bool SANITIZED = ADDRESS_SANITIZED || THREAD_SANITIZED;

}  // namespace pairmend::test
