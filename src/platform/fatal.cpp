#include "platform/fatal.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/platform.h"

namespace pairmend {

namespace {

// Static initialisation runs on the main thread, before main.
const std::thread::id MAIN_THREAD = std::this_thread::get_id();

thread_local std::string thread_name;

std::atomic<bool> stopping{false};

}  // namespace

void set_thread_name(std::string name) { thread_name = std::move(name); }

std::string equality_failure_message(uint64_t left, uint64_t right) {
  return "assertion `left == right` failed\n  left: " + std::to_string(left) +
         "\n right: " + std::to_string(right);
}

void check_eq(uint64_t left, uint64_t right, SourceLocation where) {
  if (left != right) fatal_stop(equality_failure_message(left, right), where);
}

void print(Stream stream, std::string_view text, SourceLocation where) {
  if (const auto error = console_write(stream, text)) {
    fatal_stop(std::string("failed printing to ") + (stream == Stream::out ? "stdout" : "stderr") +
                   ": " + error->message + " (os error " + std::to_string(error->code) + ")",
               where);
  }
}

// Kept out of line so that a debugger can break on it.
[[noreturn]] [[gnu::noinline]] void fatal_stop(std::string_view message,
                                               SourceLocation where) {
  if (stopping.exchange(true)) {
    // Another thread is writing its diagnostic and will end the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  const std::string name = std::this_thread::get_id() == MAIN_THREAD ? std::string("main")
                           : thread_name.empty()                     ? std::string("<unnamed>")
                                                                     : thread_name;
  std::string text = "\nthread '" + name + "' (" + std::to_string(current_thread_os_id()) +
                     ") stopped at " + where.file_name() + ":" + std::to_string(where.line()) +
                     ":" + std::to_string(where.column()) + ":\n";
  text += message;
  text += "\nnote: for a backtrace, run pairmend under a debugger with a breakpoint on "
          "pairmend::fatal_stop\n";
  // One write for the whole diagnostic. If standard error itself is gone
  // there is nowhere left to report to; the status still tells.
  (void)console_write(Stream::err, text);
  std::_Exit(FATAL_EXIT_STATUS);
}

}  // namespace pairmend
