#include "platform/console.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/fatal.h"
#include "platform/texts.h"

namespace pairmend {

namespace {

// `status_shown` is the status line's width, 0 when none is drawn.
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

void write_last_words(std::string_view text) {
  console_mutex.lock();
  wipe_status();
  (void)console_write(Stream::err, text);
}

}  // namespace pairmend
