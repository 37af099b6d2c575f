// A path as a diagnostic shows it: in single quotes, with everything that
// would not read back as itself escaped, so that a name with a control
// character, an invalid byte or a right-to-left override can neither
// garble the terminal nor pass for another name. Text from elsewhere (a
// driver's build log) is shown with the same escapes, unquoted, by
// shown_text (platform/shown_text.h, included here for its callers).
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/shown_text.h"

namespace pairmend {

// 'a b.bin' as it stands; \' for the quote, \\ for a backslash (not on
// Windows, where it is the separator); \t, \n, \r; \xNN for other
// control bytes and for bytes that are no UTF-8; \u{NNNN} for invisible
// or reordering characters (C1 controls, bidi marks and overrides, line
// and paragraph separators) and for unpaired UTF-16 surrogates on Windows.
std::string quote_path(const OsString& path);

}  // namespace pairmend
