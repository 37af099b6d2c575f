// Text as a diagnostic shows it: control characters, bytes that are no
// UTF-8 and characters that draw nothing of their own (C1 controls, bidi
// marks and overrides, line and paragraph separators) escaped, so that a
// name from a file or a listing can neither garble the terminal nor pass
// for another name. The quoting of paths (engine/quote.h) is built on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pairmend {

// \xNN, the escape of a byte that is no UTF-8 or a control character.
void append_escaped_byte(std::string& out, uint8_t byte);

// The character `cp` as it stands, or as \t, \n, \r, \xNN (other control
// characters) or \u{NNNN} (characters that draw nothing of their own).
void append_shown(std::string& out, uint32_t cp);

// `cp` as it appears between single quotes: as append_shown, with \' for
// the quote and \\ for a backslash unless `backslash_stands` (where the
// backslash separates folders and no name holds one).
void append_quoted(std::string& out, uint32_t cp, bool backslash_stands);

// UTF-8 text as it stands, quotes and backslashes too, with the escapes of
// append_shown, and \xNN for each byte that is no UTF-8.
std::string shown_text(std::string_view text);

// UTF-8 text in single quotes, with the escapes of append_quoted (the
// backslash doubled): a name read from a checksum file, where a backslash
// is part of the name.
std::string quoted_text(std::string_view text);

}  // namespace pairmend
