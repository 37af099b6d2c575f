// OS errors as the program renders them, for the expected text of its
// diagnostics.
#pragma once

#include <string>

namespace pairmend::test {

// An OS error: the program's kind for it, the OS's code and the OS's own
// text for the code (strerror on POSIX, FormatMessage on Windows).
struct OsText {
  const char* kind;
  int code;
  const char* message;
  // Wine has no text for some codes and then says so: the kind and code
  // must still be right. Null where Wine gives Windows's text.
  const char* wine_message = nullptr;

  // The OS's text, as the system the test runs on gives it.
  std::string text(bool wine) const { return wine && wine_message ? wine_message : message; }

  // As a read error names it: "KIND (os error CODE): TEXT".
  std::string rendered(bool wine) const {
    return std::string(kind) + " (os error " + std::to_string(code) + "): " + text(wine);
  }

  // The stop for a write to stdout that failed: the code and the text, not the kind.
  std::string print_failure(bool wine) const {
    return "failed printing to stdout: " + text(wine) + " (os error " + std::to_string(code) + ")";
  }
};

// The errors tests of more than one file meet, as this system gives them.
#ifdef _WIN32
inline const OsText FILE_NOT_FOUND = {"not found", 2, "The system cannot find the file specified.", "File not found."};
inline const OsText IS_A_DIRECTORY = {"is a directory", 336, "An operation is not supported on a directory.",
                                      "unknown error"};  // the program's word when the system has no text
#else
inline const OsText FILE_NOT_FOUND = {"not found", 2, "No such file or directory"};
inline const OsText IS_A_DIRECTORY = {"is a directory", 21, "Is a directory"};
#endif

}  // namespace pairmend::test
