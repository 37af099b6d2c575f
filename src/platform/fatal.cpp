#include "platform/fatal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/texts.h"

namespace pairmend {

namespace {

// Static initialisation runs on the main thread, before main.
const std::thread::id MAIN_THREAD = std::this_thread::get_id();

thread_local std::string thread_name;

std::atomic<bool> stopping{false};

// Every write to the console goes through here, so that the status line
// can be drawn and wiped between them. `status_shown` is its width.
std::mutex console_mutex;
std::atomic<size_t> status_shown{0};  // read, without the lock, by an interrupt
std::once_flag interrupt_wipe;

// Needs console_mutex.
void wipe_status() {
  if (status_shown == 0) return;
  std::string blank = "\r";
  blank.append(status_shown.load(), ' ');
  blank += '\r';
  (void)console_write(Stream::err, blank);
  status_shown = 0;
}

}  // namespace

void show_status(std::string_view text) {
  std::call_once(interrupt_wipe, [] { wipe_line_on_interrupt(status_shown); });
  std::lock_guard lock(console_mutex);
  // Drawn over the old line from its start; spaces cover what the new one
  // leaves of the old, and the cursor stays after the text.
  std::string line = "\r";
  line += text;
  const size_t shown = status_shown.load();
  if (shown > text.size()) {
    const size_t pad = shown - text.size();
    line.append(pad, ' ');
    line.append(pad, '\b');
  }
  // The width is known before the text reaches the terminal, so that an
  // interrupt arriving mid-write or just after still wipes all of it.
  status_shown = std::max(shown, text.size());
  (void)console_write(Stream::err, line);
  status_shown = text.size();
}

void clear_status() {
  std::lock_guard lock(console_mutex);
  wipe_status();
}

void set_thread_name(std::string name) { thread_name = std::move(name); }

void check_eq(uint64_t left, uint64_t right, SourceLocation where) {
  if (left != right) fatal_stop(equality_failed_message(left, right), where);
}

void print(Stream stream, std::string_view text, SourceLocation where) {
  std::optional<OsError> error;
  {
    std::lock_guard lock(console_mutex);
    wipe_status();
    error = console_write(stream, text);
  }
  if (error) {
    fatal_stop(printing_failed_message(stream == Stream::out, error->message, error->code), where);
  }
}

// Kept out of line so that a debugger can break on it.
[[noreturn]] [[gnu::noinline]] void fatal_stop(std::string_view message,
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
  // One write for the whole diagnostic, after the status line is gone. The
  // console stays locked: nothing may be drawn after the diagnostic. If
  // standard error itself is gone there is nowhere left to report to; the
  // status still tells.
  console_mutex.lock();
  wipe_status();
  (void)console_write(Stream::err, text);
  std::_Exit(FATAL_EXIT_STATUS);
}

}  // namespace pairmend
