#pragma once

namespace pairmend::test {

// Under AddressSanitizer the address space is reserved in bulk and failed
// allocations are reported by the sanitizer, so tests of memory limits skip.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif
#else
inline constexpr bool SANITIZED = false;
#endif

}  // namespace pairmend::test
