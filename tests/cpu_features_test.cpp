// The probe's reading of which kind of core this is, from CPUID's vendor
// text and processor signature, on cores other than the one running it.
#include <gtest/gtest.h>

#include <cstring>

#include "arch/cpu_features.h"

namespace pairmend {
namespace {

struct Vendor {
  uint32_t ebx, edx, ecx;
};

// CPUID leaf 0 spells the vendor over EBX, EDX, ECX, four characters each.
Vendor vendor(const char (&text)[13]) {
  Vendor v{};
  std::memcpy(&v.ebx, text, 4);
  std::memcpy(&v.edx, text + 4, 4);
  std::memcpy(&v.ecx, text + 8, 4);
  return v;
}

TEST(CoreKind, FourPipesOnlyForAmdFromFamily1A) {
  const auto four_pipes = static_cast<uint32_t>(CpuFeature::zmm_four_pipes);
  struct Case {
    Vendor vendor;
    uint32_t leaf1_eax;
    uint32_t expected;
    const char* why;
  };
  const Case cases[] = {
      {vendor("AuthenticAMD"), 0x00B40F40, four_pipes, "Zen 5: family 0xF + 0x0B"},
      {vendor("AuthenticAMD"), 0x00C00F00, four_pipes, "a later AMD family, 0x1B"},
      {vendor("AuthenticAMD"), 0x00A60F12, 0, "Zen 4: family 0x19, 512-bit work in two halves"},
      {vendor("AuthenticAMD"), 0x00870F10, 0, "Zen 2: family 0x17"},
      {vendor("AuthenticAMD"), 0x00000681, 0, "a base family below 0xF has no extended family"},
      {vendor("GenuineIntel"), 0x000806F8, 0, "Sapphire Rapids: family 6"},
      {vendor("GenuineIntel"), 0x00B40F40, 0, "not AMD, whatever the family"},
      {vendor("HygonGenuine"), 0x00900F02, 0, "Hygon: family 0x18"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core_kind(c.vendor.ebx, c.vendor.edx, c.vendor.ecx, c.leaf1_eax), c.expected) << c.why;
  }
}

}  // namespace
}  // namespace pairmend
