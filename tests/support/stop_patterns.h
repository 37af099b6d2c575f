// What a death test expects on standard error, written as the regular
// expression it takes: a message as plain text, and the stop for a file
// that changed, whatever its path.
#pragma once

#include <string>
#include <string_view>

#include "engine/texts.h"

namespace pairmend::test {

// The text, its special characters escaped.
inline std::string plain(std::string_view text) {
  std::string pattern;
  for (const char c : text) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// The stop for a file that changed, whatever its path: on Windows a death
// test runs in a process of its own, with a temporary folder of its own.
inline std::string changed_stop() {
  const std::string message = file_changed_message("'\x01'");
  const size_t path = message.find('\x01');
  return plain(message.substr(0, path)) + ".*" + plain(message.substr(path + 1));
}

}  // namespace pairmend::test
