// The hints that follow the fatal stops of check_operands on a terminal:
// each chosen from what the stop saw (the error, the length, the operands'
// text), so that it can say what most likely went wrong. Pure functions;
// an empty result means no hint, where the diagnostic says all there is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace pairmend {

// For a file that could not be read: not found (naming the path, as
// quoted for the diagnostic), permission denied, a folder.
std::string read_error_hint(ErrorKind kind, std::string_view quoted_path);

// For a file that is empty or of odd length.
std::string file_length_hint(uint64_t length);

// For a crc32 operand that parse_crc32 refused, given the md5 operand's
// text too (nothing when it is not Unicode), which tells a swap.
std::string crc32_hint(std::string_view crc32, std::optional<std::string_view> md5);

// For an md5 operand that parse_md5 refused; nothing when it is not
// Unicode.
std::string md5_hint(std::optional<std::string_view> md5);

}  // namespace pairmend
