#pragma once

#include <cstdint>
#include <span>

#include "main/find_repairs.h"
#include "platform/platform.h"

namespace pairmend {

// The whole run of pairmend, from the operands to the exit status.
int run(std::span<const OsString> operands);

// pairmend's output after the search (the count line is out already): the
// match lines, and with `summary` the last line that says in words what
// they mean. pairmend-mpi's rank 0 prints the same.
// An intact file's lines come from one more read of it.
void print_result(Infile& infile, const SearchResult& result, const Md5Digest& target_md5,
                  bool summary);

}  // namespace pairmend
