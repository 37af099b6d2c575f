/*
 * Words an OsError for messages, with the kind's name from a table indexed by the enum's value.
 */
#include "platform/platform.h"
#include "platform/texts.h"

#include <iterator>

namespace pairmend {

// A kind numbered after other would index past the table, so other must stay last.
static_assert(std::size(ERROR_KIND_NAMES) == static_cast<size_t>(ErrorKind::other) + 1,
              "a name for every kind");

std::string_view error_kind_name(ErrorKind kind) {
  return ERROR_KIND_NAMES[static_cast<size_t>(kind)];
}

std::string describe(const OsError& error) {
  std::string text(error_kind_name(error.kind));
  if (error.code != 0 || !error.message.empty()) text += os_error_detail(error.code, error.message);
  return text;
}

std::string os_error_text(const OsError& error) {
  // The error's own message is preferred; the kind's name stands in when it is empty.
  const std::string_view text =
      error.message.empty() ? error_kind_name(error.kind) : std::string_view(error.message);
  if (error.code == 0) return std::string(text);
  return os_error_words(text, error.code);
}

}  // namespace pairmend
