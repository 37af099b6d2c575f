#include "platform/fatal.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/console.h"
#include "platform/platform.h"
#include "platform/texts.h"

namespace pairmend {

namespace {

// Static initialisation runs on the main thread, before main.
const std::thread::id MAIN_THREAD = std::this_thread::get_id();

thread_local std::string thread_name;

std::atomic<bool> stopping{false};

// Set once, first thing in a program's main, and read by a stop.
std::atomic<bool> hints_everywhere{false};

}  // namespace

void set_thread_name(std::string name) { thread_name = std::move(name); }

void give_hints_everywhere() { hints_everywhere = true; }

void check_eq(uint64_t left, uint64_t right, SourceLocation where) {
  if (left != right) fatal_stop(equality_failed_message(left, right), where);
}

[[noreturn]] void fatal_stop(std::string_view message, SourceLocation where) {
  fatal_stop(message, {}, where);
}

// Kept out of line so that a debugger can break on it.
[[noreturn]] [[gnu::noinline]] void fatal_stop(std::string_view message, std::string_view hint,
                                               SourceLocation where) {
  if (stopping.exchange(true)) {
    // Another thread is writing its diagnostic and will end the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // The main thread is "main" unless its driver names it (a rank of an
  // MPI job names its rank and host).
  const bool main_thread = std::this_thread::get_id() == MAIN_THREAD;
  const std::string_view name = !thread_name.empty()  ? std::string_view(thread_name)
                                : main_thread         ? MAIN_THREAD_NAME
                                                      : UNNAMED_THREAD_NAME;
  std::string text = diagnostic_head(name, current_thread_os_id(), where.file_name(), where.line(),
                                     where.column());
  text += message;
  text += DIAGNOSTIC_TAIL;
  // The test the summary line makes: a person reads a terminal, a script
  // a pipe or a file; but for a program that hints everywhere.
  if (!hint.empty() && (hints_everywhere || terminal_columns(Stream::err).has_value())) {
    text += HINT_PREFIX;
    text += hint;
  }
  // One write for the whole diagnostic, after the status line is gone; the
  // console stays locked, so nothing is drawn after it. If standard error
  // itself is gone there is nowhere left to report to; the status still
  // tells.
  write_last_words(text);
  // No destructor runs: the files of the locks held go here.
  remove_held_lock_files();
  std::_Exit(FATAL_EXIT_STATUS);
}

void abort_out_of_memory(size_t size) {
  // No allocation here: the message is built in a fixed buffer.
  char text[96];
  const int n = std::snprintf(text, sizeof text, OUT_OF_MEMORY_FORMAT, size);
  if (n > 0) (void)console_write(Stream::err, std::string_view(text, static_cast<size_t>(n)));
  std::abort();
}

}  // namespace pairmend
