// pairmend-check's driver: its whole run, called by its main.
#pragma once

#include <span>
#include <string_view>

#include "platform/platform.h"

namespace pairmend {

// The whole run of pairmend-check, from its arguments (after the program
// name) to the exit status.
int run_check(std::span<const OsString> args, std::string_view version);

}  // namespace pairmend
