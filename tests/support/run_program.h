// Runs the built pairmend binary and captures what it prints, for tests of
// the whole program. POSIX (fork and exec) and Windows (CreateProcessW).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pairmend::test {

enum class StdoutTo {
  pipe,         // captured
  dev_full,     // every write fails with "No space left on device"; POSIX only
  closed_pipe,  // the reader has gone: writes fail with "Broken pipe" (Windows: "The pipe is being closed.")
  read_only,    // a handle opened for reading only: every write is refused
  file,         // the regular file RunOptions::stdout_file, created afresh
};

struct RunOptions {
  StdoutTo stdout_to = StdoutTo::pipe;
  std::string stdout_file;  // for StdoutTo::file, UTF-8
  // Bytes: setrlimit(RLIMIT_AS) in the child on POSIX, a job object's
  // process memory limit on Windows.
  std::optional<uint64_t> address_space_limit;
};

struct ProgramResult {
  int exit_status = -1;  // -1 when the process was killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Arguments are UTF-8. On Windows they go to the child as UTF-16, each
// quoted so that CommandLineToArgvW gives it back unchanged; a surrogate
// code point encoded as UTF-8 bytes (ED A0 80 .. ED BF BF) becomes that
// lone surrogate, so tests can hand over text that is not valid Unicode.
ProgramResult run_pairmend(const std::vector<std::string>& args, const RunOptions& options = {});

// A file in a directory of this test process's own, removed at exit.
// Names and paths are UTF-8 (on Windows too, where the name may be in any
// script).
std::string write_temp_file(const std::string& name, std::span<const uint8_t> bytes);
std::string temp_path(const std::string& name);

std::string hex_of(std::span<const uint8_t> bytes);
std::string crc_hex(uint32_t crc);  // eight lower-case digits

// True when the test runs on Wine rather than on Windows itself; always
// false on POSIX. Wine leaves a few things undone that Windows does.
bool running_under_wine();

#ifdef _WIN32
// UTF-8 (with lone surrogates allowed, as above) to UTF-16; throws on bytes
// that are no such encoding.
std::wstring widen(const std::string& text);
// The inverse: UTF-16 to UTF-8, a lone surrogate encoded as its code point.
std::string narrow(std::wstring_view text);
// The command line CreateProcessW gets for program and args.
std::wstring windows_command_line(const std::wstring& program, const std::vector<std::wstring>& args);
#endif

}  // namespace pairmend::test
