// The parts of the run support that are the same on every system: the
// checks of what the program printed, and hex text.
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "support/run_program_os.h"

namespace pairmend::test {

namespace {

// Made at its first use, removed with everything in it when the test
// process ends.
const std::filesystem::path& temp_dir() {
  static const std::filesystem::path dir = os::make_temp_dir();
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(temp_dir(), ignored);
    }
  } cleanup;
  return dir;
}

}  // namespace

std::string temp_path(const std::string& name) { return os::text_of(temp_dir() / os::path_of(name)); }

// The message of a fatal diagnostic, after checking the diagnostic's frame:
// a leading line feed; "thread 'NAME' (ID) stopped at FILE:LINE:COLUMN:"
// with a repository-relative file; the message; a closing line that points
// to a debugger.
std::string diagnostic_message(const ProgramResult& r, const std::string& thread) {
  const std::string& e = r.err;
  const std::string head = "\nthread '" + thread + "' (";
  const size_t first_end = e.find('\n', 1);
  const size_t note = e.rfind("\nnote: ");
  if (e.rfind(head, 0) != 0 || first_end == std::string::npos || note == std::string::npos ||
      note < first_end || e.back() != '\n') {
    ADD_FAILURE() << "not a fatal diagnostic:\n" << e;
    return {};
  }
  const std::string first = e.substr(head.size(), first_end - head.size());
  // "ID) stopped at src/....cpp:LINE:COLUMN:"
  const size_t id_end = first.find(") stopped at src/");
  EXPECT_NE(id_end, std::string::npos) << first;
  EXPECT_GT(id_end, 0u) << first;
  EXPECT_EQ(first.find_first_not_of("0123456789"), id_end) << "thread id: " << first;
  EXPECT_NE(first.find(".cpp:"), std::string::npos) << first;
  EXPECT_EQ(first.back(), ':') << first;
  EXPECT_NE(e.find("debugger", note), std::string::npos) << "closing line: " << e.substr(note);
  EXPECT_EQ(e.find('\n', note + 1), e.size() - 1) << "the closing line is the last";
  return e.substr(first_end + 1, note - first_end - 1);
}

std::string read_error_message(const std::string& path, const std::string& error) {
  return "required result was an error: cannot read '" + path + "': " + error;
}

std::string hex_of(std::span<const uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : bytes) {
    text += DIGITS[b >> 4];
    text += DIGITS[b & 0xF];
  }
  return text;
}

std::string crc_hex(uint32_t crc) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", crc);
  return text;
}

}  // namespace pairmend::test
