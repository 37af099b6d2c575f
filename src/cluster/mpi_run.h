#pragma once

#include <span>

#include "platform/platform.h"

namespace pairmend {

// The whole run of one rank of pairmend-mpi, from MPI's start to its end
// and the exit status; `argc` and `argv` are handed to MPI.
int run_mpi(std::span<const OsString> operands, int* argc, char*** argv);

}  // namespace pairmend
