// The program as a user meets it: operand count, the order of the tests on
// the operands, each fatal stop's status and message, and output failures.
// What only Windows has is in windows_cli_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#ifdef _WIN32
#include "support/windows_api.h"
#else
#include <sys/stat.h>
#endif

#include "support/damaged_file.h"
#include "support/files.h"
#include "support/os_text.h"
#include "support/output_lines.h"
#include "support/reference.h"
#include "support/run_program.h"
#include "support/sanitizer.h"

namespace pairmend::test {
namespace {

const std::string USAGE = "usage: pairmend infile crc32 md5\n";

using test::fs_path;

#ifdef _WIN32
const std::string NOT_UNICODE_TAIL = LONE_LOW_SURROGATE;
#else
const std::string NOT_UNICODE_TAIL = "\xff";
#endif

TEST(Usage, WrongOperandCount) {
  const std::string missing = temp_path("does-not-exist");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {missing},
      {missing, "1234"},
      {missing, "1234", GOOD_MD5, "extra"},
  };
  for (const auto& args : cases) {
    const auto r = run_pairmend(args);
    EXPECT_EQ(r.exit_status, 0) << args.size() << " operands";
    EXPECT_EQ(r.err, USAGE) << args.size() << " operands: the file must not be opened";
    EXPECT_EQ(r.out, "");
  }
}

struct StopCase {
  const char* why;
  std::optional<std::vector<uint8_t>> content;  // nothing: the file does not exist
  std::string crc;
  std::string md5;
  std::string message;  // for the missing file: the error after the path
};

TEST(FatalStops, FirstFailedTestDecides) {
  const StopCase cases[] = {
      {"missing file beats malformed crc32 and md5", std::nullopt, "zz", "zz",
       FILE_NOT_FOUND.rendered(running_under_wine())},
      {"empty file beats malformed crc32", std::vector<uint8_t>{}, "zz", "zz",
       "assertion failed: !infile.is_empty()"},
      {"odd length beats malformed crc32", std::vector<uint8_t>{1, 2, 3}, "zz", "zz",
       "assertion `left == right` failed\n  left: 1\n right: 0"},
      {"empty crc32", std::vector<uint8_t>{1, 2}, "", "zz",
       "required result was an error: crc32 is no hexadecimal number of at most 32 bits: Empty"},
      {"crc32 beats md5", std::vector<uint8_t>{1, 2}, "0x1", "zz",
       "required result was an error: crc32 is no hexadecimal number of at most 32 bits: "
       "InvalidDigit"},
      {"overflowing crc32", std::vector<uint8_t>{1, 2}, "ffffffff0g", GOOD_MD5,
       "required result was an error: crc32 is no hexadecimal number of at most 32 bits: "
       "PosOverflow"},
      {"crc32 that is not UTF-8 (Windows: UTF-16)", std::vector<uint8_t>{1, 2}, "12" + NOT_UNICODE_TAIL, "zz",
       "required value was absent: the crc32 operand is not Unicode text"},
      {"crc32 with a lone surrogate encoded", std::vector<uint8_t>{1, 2}, "\xed\xa0\x80", GOOD_MD5,
       "required value was absent: the crc32 operand is not Unicode text"},
      {"md5 of 31 characters", std::vector<uint8_t>{1, 2}, "0", GOOD_MD5.substr(1),
       "required value was absent: md5 is no digest of 32 hexadecimal digits"},
      {"md5 that is not UTF-8 (Windows: UTF-16)", std::vector<uint8_t>{1, 2}, "0",
       GOOD_MD5.substr(0, 31) + NOT_UNICODE_TAIL,
       "required value was absent: md5 is no digest of 32 hexadecimal digits"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = c.content ? write_temp_file("stop" + std::to_string(n++), *c.content)
                                       : temp_path("no-such-file");
    const auto r = run_pairmend({path, c.crc, c.md5});
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(diagnostic_message(r), c.content ? c.message : read_error_message(path, c.message));
  }
}

TEST(FatalStops, DirectoryIsAReadError) {
#ifdef _WIN32
  const std::string dir = narrow(std::filesystem::temp_directory_path().native());
#else
  const std::string dir = std::filesystem::temp_directory_path().string();
#endif
  const auto r = run_pairmend({dir, "0", GOOD_MD5});
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_EQ(diagnostic_message(r), read_error_message(dir, IS_A_DIRECTORY.rendered(running_under_wine())));
}

#ifndef _WIN32
TEST(FatalStops, UnreadablePathIsShownQuotedWithItsControlBytesEscaped) {
  // A name that would clear the screen, break the line and hold a byte
  // that is no UTF-8: the diagnostic shows it, and only it, in a form that
  // reads back.
  const std::string path = temp_path("gone\x1b[2J\n\xff.bin");
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  const auto r = run_pairmend({path, "zz", "zz"});
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_EQ(diagnostic_message(r), "required result was an error: cannot read '" + dir +
                                       "gone\\x1b[2J\\n\\xff.bin': " + FILE_NOT_FOUND.rendered(false));
}
#endif

TEST(Input, FileLargerThanTheMemoryLimitIsReadInChunks) {
  if (SANITIZED) {
    GTEST_SKIP() << "the sanitizers' runtimes reserve more address space than the limit and cannot start under it";
  }
  if (running_under_wine()) GTEST_SKIP() << "Wine does not enforce a job's process memory limit";
  // A sparse file of 1 GiB, under a 256 MiB address-space limit, with its
  // own CRC-32: the count line for every even offset, then its MD5 from a
  // second read, which is not the target.
  const std::string path = temp_path("sparse-1g");
  const std::vector<uint8_t> none;
  write_temp_file("sparse-1g", none);
  const uint64_t size = uint64_t{1} << 30;
  std::filesystem::resize_file(fs_path(path), size);
  const std::vector<uint8_t> zeros(size_t{1} << 20);
  uint32_t crc = 0;
  for (uint64_t done = 0; done < size; done += zeros.size()) crc = zlib_crc32_update(crc, zeros);
  RunOptions options;
  options.address_space_limit = uint64_t{256} << 20;
  const auto r = run_pairmend({path, crc_hex(crc), GOOD_MD5}, options);
  std::filesystem::remove(fs_path(path));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "checking md5 for 536870912 crc matches\n");
}

TEST(FatalStops, PathIsPassedUnchanged) {
  // A name that is not UTF-8 (on Windows: not UTF-16, a lone surrogate)
  // still names the file: it is never converted.
  const std::vector<uint8_t> content = {'a', 'b'};
#ifdef _WIN32
  if (running_under_wine()) {
    GTEST_SKIP() << "Wine keeps file names as UTF-8 on the host, where a lone surrogate has no form; NTFS keeps it";
  }
  const std::string path = write_temp_file("name-" + LONE_LOW_SURROGATE, content);
#else
  const std::string path = write_temp_file("name-\xff\xfe", content);
#endif
  const auto r = run_pairmend({path, crc_hex(zlib_crc32(content)), hex_of(reference_md5(content))});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "checking md5 for 1 crc matches\n0x0: 0x61 0x62 => 0x61 0x62\n");
}

#ifdef _WIN32
// Serves bytes through a named pipe to the client that reads them all.
// Opening the name only for its attributes (GetFileAttributesW does) takes
// a pipe instance and gives it up at once, so several instances wait
// together and the real reader always finds one free.
class PipeServer {
 public:
  PipeServer(const std::wstring& name, std::span<const uint8_t> bytes) : bytes_(bytes) {
    stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (auto& i : instances_) {
      i.pipe = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
      if (i.pipe == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateNamedPipeW");
      i.io.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!::ConnectNamedPipe(i.pipe, &i.io) && ::GetLastError() == ERROR_PIPE_CONNECTED) ::SetEvent(i.io.hEvent);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~PipeServer() {
    ::SetEvent(stop_);
    thread_.join();
    for (auto& i : instances_) {
      if (i.pipe != INVALID_HANDLE_VALUE) {
        ::CancelIoEx(i.pipe, &i.io);
        DWORD ignored;
        ::GetOverlappedResult(i.pipe, &i.io, &ignored, TRUE);
        ::CloseHandle(i.pipe);
      }
      ::CloseHandle(i.io.hEvent);
    }
    ::CloseHandle(stop_);
  }
  bool served() const { return served_; }

 private:
  struct Instance {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    OVERLAPPED io{};
  };

  void serve() {
    for (;;) {
      std::vector<HANDLE> events = {stop_};
      std::vector<Instance*> waiting;
      for (auto& i : instances_) {
        if (i.pipe != INVALID_HANDLE_VALUE) events.push_back(i.io.hEvent), waiting.push_back(&i);
      }
      if (waiting.empty()) return;
      const DWORD which = ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
      if (which == WAIT_OBJECT_0 || which >= WAIT_OBJECT_0 + events.size()) return;
      Instance& i = *waiting[which - WAIT_OBJECT_0 - 1];
      const bool all = write_all(i);
      if (all) ::FlushFileBuffers(i.pipe);  // returns once the reader has taken everything
      // Closing gives the reader the end of the data; a client that left
      // early costs only its instance.
      ::CloseHandle(i.pipe);
      i.pipe = INVALID_HANDLE_VALUE;
      if (all) {
        served_ = true;
        return;
      }
    }
  }

  bool write_all(Instance& i) {
    std::span<const uint8_t> rest = bytes_;
    while (!rest.empty()) {
      OVERLAPPED io{};
      io.hEvent = i.io.hEvent;
      ::ResetEvent(io.hEvent);
      DWORD put = 0;
      if (!::WriteFile(i.pipe, rest.data(), static_cast<DWORD>(rest.size()), &put, &io)) {
        if (::GetLastError() != ERROR_IO_PENDING || !::GetOverlappedResult(i.pipe, &io, &put, TRUE)) return false;
      } else {
        ::GetOverlappedResult(i.pipe, &io, &put, TRUE);
      }
      if (put == 0) return false;
      rest = rest.subspan(put);
    }
    return true;
  }

  std::span<const uint8_t> bytes_;
  HANDLE stop_ = nullptr;
  Instance instances_[3];
  std::atomic<bool> served_{false};
  std::thread thread_;
};
#endif

TEST(Input, FileWithoutASizeIsReadToItsEnd) {
  // A FIFO (on Windows, a named pipe) reports size 0, so the whole content
  // comes through the growing reads: 200 KiB crosses the first block and
  // two doublings.
  const DamagedFile file = damage_pair(random_bytes(200 * 1024 + 6, 12), 150000, 0x10);
#ifdef _WIN32
  const std::wstring name = L"\\\\.\\pipe\\pairmend-test-" + std::to_wstring(::GetCurrentProcessId());
  PipeServer server(name, file.damaged);
  const auto r = run_pairmend({narrow(name), file.crc, file.md5});
  EXPECT_TRUE(server.served()) << "the program never read the pipe to its end";
#else
  // The FIFO is made afresh each round: a repeated run finds the last one.
  const std::string fifo = temp_path("fifo");
  FifoWriter writer(fifo, file.damaged);
  const auto r = run_pairmend({fifo, file.crc, file.md5});
  EXPECT_TRUE(writer.finish()) << "the program never read the FIFO to its end";
#endif
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string line = file.repair_line();
  EXPECT_NE(r.out.find("\n" + line), std::string::npos) << r.out;
}

TEST(OutputFailures, AreFatalStopsNotSilentLosses) {
  const std::vector<uint8_t> content = {'a', 'b'};
  const std::string path = write_temp_file("print", content);
  const std::vector<std::string> args = {path, crc_hex(zlib_crc32(content)), GOOD_MD5};
  struct Case {
    const char* why;
    StdoutTo to;
    OsText error;
  };
  const Case cases[] = {
#ifdef _WIN32
      // Windows has no device like /dev/full whose every write fails for
      // want of space; the handle opened for reading stands for a stream
      // that refuses all writes.
      {"the reader has gone", StdoutTo::closed_pipe, {"broken pipe", 232, "The pipe is being closed.", "Pipe closed."}},
      {"a handle opened for reading only", StdoutTo::read_only, {"permission denied", 5, "Access is denied.", "Access denied."}},
#else
      {"the disk is full", StdoutTo::dev_full, {"storage full", 28, "No space left on device"}},
      {"the reader has gone", StdoutTo::closed_pipe, {"broken pipe", 32, "Broken pipe"}},
      {"a descriptor opened for reading only", StdoutTo::read_only, {"other error", 9, "Bad file descriptor"}},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RunOptions options;
    options.stdout_to = c.to;
    const auto r = run_pairmend(args, options);
    EXPECT_EQ(r.signal, 0) << "killed by a signal instead of reporting";
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(diagnostic_message(r), c.error.print_failure(running_under_wine()));
  }
}

TEST(Output, IsBytesWithLineFeedsOnlyToAPipeAndToAFile) {
  // A file that already has both checksums prints a line for each of its
  // 32 even offsets; none may end in CR LF, whatever stdout is.
  const auto content = random_bytes(64, 5);
  const std::string path = write_temp_file("lines", content);
  const std::vector<std::string> args = {path, crc_hex(zlib_crc32(content)), hex_of(reference_md5(content))};
  const std::string expected = unchanged_output(content);
  const auto piped = run_pairmend(args);
  EXPECT_EQ(piped.exit_status, 0);
  EXPECT_EQ(piped.out, expected);

  RunOptions options;
  options.stdout_to = StdoutTo::file;
  options.stdout_file = temp_path("stdout.txt");
  const auto filed = run_pairmend(args, options);
  EXPECT_EQ(filed.exit_status, 0);
  const std::vector<uint8_t> written = file_bytes(options.stdout_file);
  EXPECT_EQ(std::string(written.begin(), written.end()), expected);
}

}  // namespace
}  // namespace pairmend::test
