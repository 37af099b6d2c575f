#include "engine/quote.h"

#include <cstdio>

#include "platform/platform.h"
#include "platform/utf8.h"

namespace pairmend {

namespace {

// Characters that draw nothing of their own but change how the rest is
// shown or read: C1 controls, the bidi marks, embeddings, overrides and
// isolates, and the line and paragraph separators.
bool is_invisible(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_byte(std::string& out, uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned>(byte));
  out += text;
}

// A character as it is, or escaped where it is a control character or
// draws nothing of its own.
void append_shown(std::string& out, uint32_t cp) {
  char text[16];
  switch (cp) {
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    append_byte(out, static_cast<uint8_t>(cp));
  } else if (is_invisible(cp)) {
    std::snprintf(text, sizeof text, "\\u{%04x}", static_cast<unsigned>(cp));
    out += text;
  } else {
    append_utf8(out, cp);
  }
}

void append_escaped(std::string& out, uint32_t cp) {
  switch (cp) {
    case '\'': out += "\\'"; return;
    // On Windows the backslash separates the parts of a path and no name
    // holds one, so it stands as it is; elsewhere it may be part of a name
    // and is doubled, so that no name can look like an escape.
    case '\\': out += backslash_is_separator() ? "\\" : "\\\\"; return;
    default: append_shown(out, cp); return;
  }
}

}  // namespace

std::string quote_path(const OsString& path) {
  std::string out = "'";
  for (const PathUnit unit : path_units(path)) {
    char text[16];
    if (unit.character) {
      append_escaped(out, unit.value);
    } else if (unit.value < 0x100) {
      append_byte(out, static_cast<uint8_t>(unit.value));
    } else {
      std::snprintf(text, sizeof text, "\\u{%04x}", static_cast<unsigned>(unit.value));
      out += text;
    }
  }
  out += '\'';
  return out;
}

std::string shown_text(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    uint32_t cp = 0;
    const size_t n = utf8_sequence(text, cp);
    if (n == 0) {
      append_byte(out, static_cast<uint8_t>(text[0]));
      text.remove_prefix(1);
    } else {
      append_shown(out, cp);
      text.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace pairmend
