#include "main/quote.h"

#include <cstdio>
#include <type_traits>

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

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// On Windows the backslash separates the parts of a path and no name holds
// one, so it stands as it is; elsewhere it may be part of a name and is
// doubled, so that no name can look like an escape.
constexpr bool BACKSLASH_IS_SEPARATOR = !std::is_same_v<OsString, std::string>;

void append_escaped(std::string& out, uint32_t cp) {
  char text[16];
  switch (cp) {
    case '\'': out += "\\'"; return;
    case '\\': out += BACKSLASH_IS_SEPARATOR ? "\\" : "\\\\"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned>(cp));
    out += text;
  } else if (is_invisible(cp)) {
    std::snprintf(text, sizeof text, "\\u{%04x}", static_cast<unsigned>(cp));
    out += text;
  } else {
    append_utf8(out, cp);
  }
}

}  // namespace

std::string quote_path(const OsString& path) {
  std::string out = "'";
#ifndef _WIN32
  // Bytes, which are UTF-8 text where they can be read as such.
  std::string_view rest = path;
  while (!rest.empty()) {
    uint32_t cp = 0;
    const size_t n = utf8_sequence(rest, cp);
    if (n == 0) {
      char text[8];
      std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned>(static_cast<uint8_t>(rest[0])));
      out += text;
      rest.remove_prefix(1);
    } else {
      append_escaped(out, cp);
      rest.remove_prefix(n);
    }
  }
#else
  // UTF-16 units, which may hold unpaired surrogates.
  for (size_t i = 0; i < path.size(); ++i) {
    uint32_t cp = static_cast<uint16_t>(path[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < path.size() &&
        static_cast<uint16_t>(path[i + 1]) >= 0xDC00 && static_cast<uint16_t>(path[i + 1]) <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint16_t>(path[i + 1]) - 0xDC00u);
      ++i;
      append_escaped(out, cp);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      char text[16];
      std::snprintf(text, sizeof text, "\\u{%04x}", static_cast<unsigned>(cp));
      out += text;
    } else {
      append_escaped(out, cp);
    }
  }
#endif
  out += '\'';
  return out;
}

}  // namespace pairmend
