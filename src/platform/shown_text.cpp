#include "platform/shown_text.h"

#include <cstdio>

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

// Each character of UTF-8 text through `append`, each byte that is no
// UTF-8 as \xNN.
template <typename Append>
void append_escaped_text(std::string& out, std::string_view text, Append append) {
  while (!text.empty()) {
    uint32_t cp = 0;
    const size_t n = utf8_sequence(text, cp);
    if (n == 0) {
      append_escaped_byte(out, static_cast<uint8_t>(text[0]));
      text.remove_prefix(1);
    } else {
      append(out, cp);
      text.remove_prefix(n);
    }
  }
}

}  // namespace

void append_escaped_byte(std::string& out, uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned>(byte));
  out += text;
}

void append_shown(std::string& out, uint32_t cp) {
  char text[16];
  switch (cp) {
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    append_escaped_byte(out, static_cast<uint8_t>(cp));
  } else if (is_invisible(cp)) {
    std::snprintf(text, sizeof text, "\\u{%04x}", static_cast<unsigned>(cp));
    out += text;
  } else {
    append_utf8(out, cp);
  }
}

void append_quoted(std::string& out, uint32_t cp, bool backslash_stands) {
  switch (cp) {
    case '\'':
      out += "\\'";
      return;
    case '\\':
      out += backslash_stands ? "\\" : "\\\\";
      return;
    default:
      append_shown(out, cp);
      return;
  }
}

std::string shown_text(std::string_view text) {
  std::string out;
  append_escaped_text(out, text, [](std::string& into, uint32_t cp) { append_shown(into, cp); });
  return out;
}

std::string quoted_text(std::string_view text) {
  // Appended in place: GCC 12 warns of an overlap (-Wrestrict) that is
  // none in "'" + text + "'".
  std::string out = "'";
  append_escaped_text(out, text,
                      [](std::string& into, uint32_t cp) { append_quoted(into, cp, false); });
  out += '\'';
  return out;
}

}  // namespace pairmend
