// Runs the built pairmend binary and captures what it prints, for tests of
// the whole program. POSIX (fork and exec) and Windows (CreateProcessW).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace pairmend::test {

enum class StdoutTo {
  pipe,         // captured
  dev_full,     // every write fails with "No space left on device"; POSIX only
  closed_pipe,  // the reader has gone: writes fail with "Broken pipe" (Windows: "The pipe is being closed.")
  read_only,    // a handle opened for reading only: every write is refused
  file,         // the regular file RunOptions::stdout_file, created afresh
  // POSIX only, both: pipes that are never read. Once the program waits
  // in a write to one (or reports on stderr, or ends), its reader goes
  // away: the waiting write and every later one fail with "Broken pipe".
  // ProgramResult::out holds what the pipe had taken.
  unread_pipe,     // the pipe as the system makes it (64 KiB)
  pipe_with_room,  // one page with room for RunOptions::stdout_room more bytes
};

struct RunOptions {
  StdoutTo stdout_to = StdoutTo::pipe;
  std::string stdout_file;  // for StdoutTo::file, UTF-8
  // Bytes: setrlimit(RLIMIT_AS) in the child on POSIX, a job object's
  // process memory limit on Windows.
  std::optional<uint64_t> address_space_limit;
  // The rest are POSIX only; run_pairmend throws on Windows if one is set.
  // For StdoutTo::pipe_with_room, at most 4096. A write that fits in the
  // room whole is taken, one that does not blocks (the system does not
  // split writes into a page that is partly full).
  size_t stdout_room = 0;
  // The child's whole environment ("NAME=value" each); nothing: this
  // process's.
  std::optional<std::vector<std::string>> environment;
  // Sent to the child once its first line is on stdout (StdoutTo::pipe);
  // with an unread pipe, once its first write is in the pipe, where its
  // next write waits for room and so cannot let it end before the signal
  // lands. ProgramResult::out then holds what the pipe had taken.
  int signal_after_first_line = 0;
  // A directory the child sees read-only: it runs in a mount namespace of
  // its own in which the directory is bind-mounted over itself, read-only.
  std::string read_only_mount;
};

struct ProgramResult {
  int exit_status = -1;  // -1 when the process was killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
  // Not empty when the child could not be set up as asked (the step and the
  // error); the program never ran then.
  std::string setup_error;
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

#ifndef _WIN32
// A FIFO at path (whatever an earlier round left there is replaced) and a
// thread that opens it for writing, writes the bytes, and closes it. The
// destructor joins the thread; if no reader ever opened the FIFO it lets
// the thread go first, so a program that failed early fails the test
// rather than hanging it. With a pause, the first `pause_after` bytes go
// at once and the rest after the pause, or as soon as resume() is called:
// a read that lasts until the test has seen what it waits for.
class FifoWriter {
 public:
  FifoWriter(std::string path, std::vector<uint8_t> bytes, size_t pause_after = SIZE_MAX,
             std::chrono::milliseconds pause = {});
  ~FifoWriter();
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;
  // Ends the pause now; any thread may call it.
  void resume();
  // Ends the pause and joins the thread; true when every byte went into
  // the FIFO.
  bool finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
#endif

// The message of a fatal diagnostic on the run's stderr, after checking
// the diagnostic's frame (a failed check is a test failure; the result is
// then empty).
std::string diagnostic_message(const ProgramResult& r, const std::string& thread = "main");

// The message of the stop for a file that cannot be read, for a path that
// needs no escapes in it.
std::string read_error_message(const std::string& path, const std::string& error);

std::string hex_of(std::span<const uint8_t> bytes);
std::string crc_hex(uint32_t crc);  // eight lower-case digits

// A well-formed md5 operand where its value does not matter: the empty
// file's MD5.
inline const std::string GOOD_MD5 = "d41d8cd98f00b204e9800998ecf8427e";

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
// Operands reach a Windows program as UTF-16: what is not Unicode there is
// a lone surrogate, which the tests write as its UTF-8-style bytes.
inline const std::string LONE_LOW_SURROGATE = "\xed\xb0\x80";
#endif

// ASCII text as an OS string, and a command line of them: arguments as a
// parser of the programs' command lines takes them.
inline OsString os_arg(std::string_view ascii) { return OsString(ascii.begin(), ascii.end()); }
inline std::vector<OsString> os_args(std::initializer_list<std::string_view> args) {
  std::vector<OsString> out;
  for (const std::string_view arg : args) out.push_back(os_arg(arg));
  return out;
}

// A test's UTF-8 path as the OS and the file system take it, and back.
inline OsString os_path(const std::string& utf8) {
#ifdef _WIN32
  return widen(utf8);
#else
  return utf8;
#endif
}
inline std::filesystem::path fs_path(const std::string& utf8) {
  return std::filesystem::path(os_path(utf8));
}
inline std::string utf8_of(const OsString& path) {
#ifdef _WIN32
  return narrow(path);
#else
  return path;
#endif
}

}  // namespace pairmend::test
