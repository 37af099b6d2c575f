// Fatal stops: a failed test writes one diagnostic to standard error and
// ends the process with status 101. Nothing is retried and nothing needs
// undoing, since the program writes no files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "platform/platform.h"

namespace pairmend {

inline constexpr int FATAL_EXIT_STATUS = 101;

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// clang 14 with libstdc++ has no std::source_location; its builtins give
// the same answers.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    where.column_ = column;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};
#endif

// Writes the diagnostic (thread, OS thread id, source location, message)
// and ends the process. When several threads stop at once, only the first
// writes; the others wait for the process to end.
[[noreturn]] void fatal_stop(std::string_view message,
                             SourceLocation where = SourceLocation::current());

// Stops with `message` unless `ok`.
inline void check(bool ok, std::string_view message,
                  SourceLocation where = SourceLocation::current()) {
  if (!ok) fatal_stop(message, where);
}

// Stops with the failed-equality message that shows both sides.
void check_eq(uint64_t left, uint64_t right,
              SourceLocation where = SourceLocation::current());

// Writes text to the stream; a failed write is the fatal stop
// "failed printing to stdout: ..." (or stderr), never a silent loss.
void print(Stream stream, std::string_view text,
           SourceLocation where = SourceLocation::current());

// The progress line on a terminal's standard error: drawn in place of the
// one before, and wiped before anything else goes to either stream (a
// line of output, a diagnostic), so that it never mixes with them. The
// caller keeps the text within the terminal's width. Failed writes of it
// are ignored: it is a courtesy, and standard error's real failures show
// on the next diagnostic.
void show_status(std::string_view text);
void clear_status();

// Names the calling thread in fatal diagnostics. The main thread is "main"
// unless told otherwise.
void set_thread_name(std::string name);

}  // namespace pairmend
