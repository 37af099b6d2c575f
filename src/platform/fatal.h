// Fatal stops: a failed test writes one diagnostic to standard error and
// ends the process with status 101. Nothing is retried. No stop can leave
// a partial file behind: pairmend-apply's copy takes its name only once it
// is whole (write_new_file), and the stops after that only lose a line of
// text. Nor the file of a lock the process holds (platform.h:
// remove_held_lock_files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/source_location.h"

namespace pairmend {

inline constexpr int FATAL_EXIT_STATUS = 101;

// Writes the diagnostic (thread, OS thread id, source location, message)
// and ends the process. When several threads stop at once, only the first
// writes; the others wait for the process to end.
[[noreturn]] void fatal_stop(std::string_view message,
                             SourceLocation where = SourceLocation::current());

// The same, with a hint for a person: HINT_PREFIX and `hint` (which ends
// with a line feed) follow the diagnostic's closing line when standard
// error is a terminal, and only then, so that what a pipe or a file gets
// stays byte for byte the diagnostic alone; but for a program that gives
// its hints everywhere. An empty hint adds nothing.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view hint,
                             SourceLocation where = SourceLocation::current());

// From now on the hints follow the diagnostics on a pipe or a file too.
// pairmend-apply's choice, called first thing in its main: its errors are
// read in logs as well, by people. pairmend's, which scripts compare byte
// for byte, stay the diagnostic alone there.
void give_hints_everywhere();

// Stops with `message` unless `ok`.
inline void check(bool ok, std::string_view message,
                  SourceLocation where = SourceLocation::current()) {
  if (!ok) fatal_stop(message, where);
}

// Stops with the failed-equality message that shows both sides.
void check_eq(uint64_t left, uint64_t right,
              SourceLocation where = SourceLocation::current());

// Ends the program at once, saying how many bytes could not be had, as
// any allocation that fails does (alloc.cpp): running out of memory is no
// fatal stop.
[[noreturn]] void abort_out_of_memory(size_t size);

// Names the calling thread in fatal diagnostics. The main thread is "main"
// unless told otherwise.
void set_thread_name(std::string name);

}  // namespace pairmend
