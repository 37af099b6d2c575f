#include "engine/quote.h"

#include <cstdio>

#include "platform/platform.h"
#include "platform/shown_text.h"

namespace pairmend {

std::string quote_path(const OsString& path) {
  // On Windows the backslash separates the parts of a path and no name
  // holds one, so it stands as it is; elsewhere it may be part of a name
  // and is doubled, so that no name can look like an escape.
  const bool backslash_stands = backslash_is_separator();
  std::string out = "'";
  for (const PathUnit unit : path_units(path)) {
    if (unit.character) {
      append_quoted(out, unit.value, backslash_stands);
    } else if (unit.value < 0x100) {
      append_escaped_byte(out, static_cast<uint8_t>(unit.value));
    } else {
      char text[16];
      std::snprintf(text, sizeof text, "\\u{%04x}", static_cast<unsigned>(unit.value));
      out += text;
    }
  }
  out += '\'';
  return out;
}

}  // namespace pairmend
