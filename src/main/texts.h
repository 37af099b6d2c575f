// pairmend's own fixed texts; those it shares with pairmend-apply and
// pairmend-mpi are in engine/texts.h.
#pragma once

#include <string_view>

namespace pairmend {

inline constexpr std::string_view USAGE_LINE = "usage: pairmend infile crc32 md5\n";

}  // namespace pairmend
