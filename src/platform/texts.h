// The fixed texts of the operating-system layer and of the fatal stops
// that the layers below the drivers make: the frame of a diagnostic, the
// words for an OS error, the out-of-memory line, and the messages of the
// guards on indexes, ranges and order. Tests compare them byte for byte.
// The header is in the lowest layer so that every layer can include it;
// it includes nothing of the program's own. The drivers' texts stand
// beside the drivers: engine/texts.h (those they share), main/texts.h,
// apply/apply_texts.h and cluster/mpi_texts.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace pairmend {

// ---- Standard error ---------------------------------------------------------

// A printf format: the size of the allocation that failed.
inline constexpr const char* OUT_OF_MEMORY_FORMAT = "memory allocation of %zu bytes failed\n";

// The frame of a fatal diagnostic, around its message.
inline std::string diagnostic_head(std::string_view thread, uint64_t thread_os_id,
                                   std::string_view file, unsigned line, unsigned column) {
  return "\nthread '" + std::string(thread) + "' (" + std::to_string(thread_os_id) +
         ") stopped at " + std::string(file) + ":" + std::to_string(line) + ":" +
         std::to_string(column) + ":\n";
}
inline constexpr std::string_view DIAGNOSTIC_TAIL =
    "\nnote: for a backtrace, break on pairmend::fatal_stop in a debugger\n";
inline constexpr std::string_view MAIN_THREAD_NAME = "main";
inline constexpr std::string_view UNNAMED_THREAD_NAME = "<unnamed>";

// An operating-system error as a diagnostic gives it: its kind, then the
// OS's code and text where the OS gave them. The kinds in ErrorKind order.
inline constexpr std::string_view ERROR_KIND_NAMES[] = {
    "not found",    "permission denied", "is a directory", "out of memory", "interrupted",
    "invalid input", "broken pipe",      "storage full",   "already exists", "other error",
};
inline std::string os_error_detail(int64_t code, std::string_view os_text) {
  return " (os error " + std::to_string(code) + "): " + std::string(os_text);
}
// An error in a person's words (os_error_text): the OS's text, then its code.
inline std::string os_error_words(std::string_view os_text, int64_t code) {
  return std::string(os_text) + " (os error " + std::to_string(code) + ")";
}
// Where Windows has no text for a code.
inline constexpr std::string_view UNKNOWN_OS_ERROR_TEXT = "unknown error";

// The messages of the fatal stops.
inline std::string printing_failed_message(bool to_stdout, std::string_view os_text,
                                           int64_t code) {
  return std::string("failed printing to ") + (to_stdout ? "stdout" : "stderr") + ": " +
         std::string(os_text) + " (os error " + std::to_string(code) + ")";
}
inline std::string equality_failed_message(uint64_t left, uint64_t right) {
  return "assertion `left == right` failed\n  left: " + std::to_string(left) +
         "\n right: " + std::to_string(right);
}
inline std::string os_call_failed_message(std::string_view error) {
  return "required result was an error: " + std::string(error);
}
inline std::string index_out_of_bounds_message(uint64_t len, uint64_t index) {
  return "index out of bounds: the len is " + std::to_string(len) + " but the index is " +
         std::to_string(index);
}
inline std::string slice_order_message(uint64_t start, uint64_t end) {
  return "slice index starts at " + std::to_string(start) + " but ends at " + std::to_string(end);
}
inline std::string range_start_message(uint64_t start, uint64_t len) {
  return "range start index " + std::to_string(start) + " out of range for slice of length " +
         std::to_string(len);
}
inline constexpr std::string_view BIT_EFFECTS_EMPTY_MESSAGE =
    "bit effects asked of a file of length 0";
inline std::string bit_effects_past_end_message(uint64_t position, uint64_t len) {
  return "bit effects asked of byte position " + std::to_string(position) +
         ", past the end of a file of length " + std::to_string(len);
}
inline constexpr std::string_view CHECKPOINT_SPACING_MESSAGE =
    "MD5 checkpoints must fall on block boundaries";
inline constexpr std::string_view PASS_START_MESSAGE =
    "a continued pass starts off a chunk boundary or past the file's end";
inline constexpr std::string_view STATES_OF_TWO_WINDOWS_MESSAGE =
    "the states merged belong to different windows or groups of candidates";
inline constexpr std::string_view WINDOW_COUNT_MESSAGE =
    "a window of candidates scanned again differs from its count";
inline constexpr std::string_view RESUME_POINT_MESSAGE =
    "a batch starts before the pass, or at a point the saved state lacks";
inline constexpr std::string_view CHUNK_ORDER_MESSAGE =
    "chunks of the file handed back out of order";
inline constexpr std::string_view SCAN_TASK_OVERFLOW_MESSAGE = "scan task end overflows 64 bits";
inline constexpr std::string_view BURST_QUERY_MESSAGE =
    "a burst scan after a shape that is not narrower than its own";
inline constexpr std::string_view BURST_RANGE_MESSAGE =
    "a burst scan of offsets outside the file, or of a range that ends before it begins";
inline std::string no_worker_thread_message(std::string_view why) {
  return "cannot start a worker thread: " + std::string(why);
}

// A line of words after a diagnostic, on a terminal, starts with this;
// the hints themselves are the drivers' (engine/texts.h).
inline constexpr std::string_view HINT_PREFIX = "hint: ";

}  // namespace pairmend
