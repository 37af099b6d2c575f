// Fatal stops: a failed test writes one diagnostic to standard error and
// ends the process with status 101. Nothing is retried and nothing needs
// undoing, since the program writes no files.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace pairmend {

inline constexpr int FATAL_EXIT_STATUS = 101;

// Writes the diagnostic (thread, OS thread id, source location, message)
// and ends the process. When several threads stop at once, only the first
// writes; the others wait for the process to end.
[[noreturn]] void fatal_stop(std::string_view message,
                             std::source_location where = std::source_location::current());

// Stops with `message` unless `ok`.
inline void check(bool ok, std::string_view message,
                  std::source_location where = std::source_location::current()) {
  if (!ok) fatal_stop(message, where);
}

// Stops with the failed-equality message that shows both sides.
void check_eq(uint64_t left, uint64_t right,
              std::source_location where = std::source_location::current());

// The message of a failed equality test, as check_eq writes it.
std::string equality_failure_message(uint64_t left, uint64_t right);

// Writes text to the stream; a failed write is the fatal stop
// "failed printing to stdout: ..." (or stderr), never a silent loss.
void print(Stream stream, std::string_view text,
           std::source_location where = std::source_location::current());

// Names the calling thread in fatal diagnostics. The main thread is "main"
// without being told.
void set_thread_name(std::string name);

}  // namespace pairmend
