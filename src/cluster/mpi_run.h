#pragma once

#include <span>
#include <string_view>

#include "platform/platform.h"

namespace pairmend {

// The whole run of one rank of pairmend-mpi, from its arguments (after the
// program name) and MPI's start to its end and the exit status; `argc` and
// `argv` are handed to MPI.
int run_mpi(std::span<const OsString> args, std::string_view version, int* argc, char*** argv);

}  // namespace pairmend
