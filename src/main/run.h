// pairmend's driver: its whole run, called by main.
#pragma once

#include <cstdint>
#include <span>

#include "platform/platform.h"

namespace pairmend {

// The whole run of pairmend, from the operands to the exit status.
int run(std::span<const OsString> operands);

}  // namespace pairmend
