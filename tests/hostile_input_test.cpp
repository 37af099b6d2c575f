// The whole program against inputs and surroundings that do not behave:
// files whose size is wrong or changes, devices without an end, signals
// in the middle of the work, read-only files, and standard output that
// fails in each phase that writes. Every run must end in a stated way, never
// a crash, and leave the input file as it was. Linux only (the build
// leaves it out on Windows): FIFOs, /proc, /sys, signals and mount
// namespaces.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/texts.h"
#include "platform/texts.h"
#include "support/damaged_file.h"
#include "support/files.h"
#include "support/os_text.h"
#include "support/output_lines.h"
#include "support/reference.h"
#include "support/run_program.h"
#include "support/sanitizer.h"

namespace pairmend::test {
namespace {

const std::string EMPTY_FILE_STOP = "assertion failed: !infile.is_empty()";
const std::string ODD_LENGTH_STOP = "assertion `left == right` failed\n  left: 1\n right: 0";

// What a run must not change in its input file.
struct FileState {
  std::vector<uint8_t> bytes;
  timespec mtime{};
  mode_t mode = 0;
};

FileState state_of(const std::string& path) {
  FileState s;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path + ": " + std::strerror(errno));
  s.mtime = st.st_mtim;
  s.mode = st.st_mode;
  s.bytes = file_bytes(path);
  return s;
}

void expect_untouched(const std::string& path, const FileState& before) {
  const FileState after = state_of(path);
  EXPECT_EQ(after.bytes.size(), before.bytes.size()) << path;
  EXPECT_TRUE(after.bytes == before.bytes) << path << ": the bytes changed";
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec) << path << ": modified";
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec) << path << ": modified";
  EXPECT_EQ(after.mode, before.mode) << path;
}

// A normal run that found the one repair: status 0, nothing on stderr, the
// count line and then exactly that repair's line.
void expect_repair_found(const ProgramResult& r, const std::string& repair_line) {
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const size_t first_end = r.out.find('\n');
  ASSERT_NE(first_end, std::string::npos) << r.out;
  EXPECT_TRUE(is_count_line(r.out.substr(0, first_end + 1))) << r.out;
  EXPECT_EQ(r.out.substr(first_end + 1), repair_line);
}

TEST(HostileInput, FifoWithNothingWrittenIsAnEmptyFile) {
  // A FIFO reports no size, and its writer opens and closes it without a
  // byte: the program reads to the end at once and must call it empty,
  // not wait for more or take it for an error of the OS.
  const std::string fifo = temp_path("empty-fifo");
  FifoWriter writer(fifo, {});
  const auto r = run_pairmend({fifo, "0", GOOD_MD5});
  EXPECT_TRUE(writer.finish()) << "the program never opened the FIFO";
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(diagnostic_message(r), EMPTY_FILE_STOP);
}

TEST(HostileInput, EndlessDeviceUnderAMemoryLimitIsOutOfMemory) {
  if (SANITIZED) {
    GTEST_SKIP() << "the sanitizers' runtimes reserve more address space than the limit and cannot start under it";
  }
  // /dev/zero reports no size and has no end: the reads grow the block
  // until memory is refused, which must be the out-of-memory stop, not an
  // abort or a crash.
  RunOptions options;
  options.address_space_limit = uint64_t{256} << 20;
  const auto r = run_pairmend({"/dev/zero", "0", GOOD_MD5}, options);
  ASSERT_EQ(r.setup_error, "");
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(diagnostic_message(r), read_error_message("/dev/zero", "out of memory"));
}

TEST(HostileInput, FileThatGrowsWhileReadEndsInAValidOutcome) {
  // Each time the program reads the file, another 64 KiB is appended. When
  // the program sees its end is a race, so the test accepts every outcome
  // that some length read could give, and nothing else. The target is the
  // intact file as it was before any append:
  //   all of it and nothing more read: the count line and the repair;
  //   more read: no CRC candidate (no output), or the stop that says the
  //   file changed while it was read, after the count line or before it;
  //   never a match line, since the MD5 of the first 4 MiB can belong to
  //   no longer file.
  // Appends are whole pages, so the length read is always even.
  constexpr size_t INITIAL = size_t{4} << 20;
  constexpr size_t CHUNK = 64 * 1024;
  constexpr size_t CHUNKS = 64;
  const DamagedFile file = write_damaged("growing", random_bytes(INITIAL, 2101), 0x1236, 0x08);
  const std::vector<uint8_t> tail = random_bytes(CHUNK * CHUNKS, 2102);
  const std::string& path = file.path;

  const int appender = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(appender, 0) << std::strerror(errno);
  // Watched only after the appender's own open, so every event is the program's.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0) << std::strerror(errno);
  ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_ACCESS), 0) << std::strerror(errno);
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);

  size_t appended = 0;
  timespec last_mtime{};
  std::thread grower([&] {
    while (appended < CHUNKS) {
      pollfd fds[2] = {{watch, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;  // the program has ended
      char events[4096];
      while (read(watch, events, sizeof events) > 0) {
      }
      if (write(appender, tail.data() + appended * CHUNK, CHUNK) != static_cast<ssize_t>(CHUNK)) break;
      ++appended;
      struct stat st{};
      fstat(appender, &st);
      last_mtime = st.st_mtim;
    }
  });
  const auto r = run_pairmend({path, file.crc, file.md5});
  (void)!write(stop[1], "x", 1);
  grower.join();
  close(stop[0]);
  close(stop[1]);
  close(watch);
  close(appender);

  EXPECT_EQ(r.signal, 0) << r.err;
  const size_t first_end = r.out.find('\n');
  const std::string first = first_end == std::string::npos ? r.out : r.out.substr(0, first_end + 1);
  const std::string rest = first_end == std::string::npos ? "" : r.out.substr(first_end + 1);
  const bool changed = r.exit_status == 101;
  if (changed) {
    EXPECT_EQ(diagnostic_message(r), file_changed_message("'" + path + "'"));
    EXPECT_TRUE(r.out.empty() || (is_count_line(first) && rest.empty()))
        << "a match line for a file that changed:\n" << r.out;
  } else {
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const bool valid = r.out.empty() || (is_count_line(first) && rest == file.repair_line());
    EXPECT_TRUE(valid) << "no length read gives this output:\n" << r.out;
  }
  std::cout << "[ outcome  ] " << appended << " appends during the run; "
            << (changed ? "stopped: the file changed"
                : r.out.empty() ? "no candidate"
                                : "the repair of the first 4 MiB")
            << "\n";

  // The file holds what the test wrote and nothing the program did.
  std::vector<uint8_t> expected = file.damaged;
  expected.insert(expected.end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(appended * CHUNK));
  const FileState after = state_of(path);
  EXPECT_TRUE(after.bytes == expected) << "the file changed beyond the appends";
  if (appended > 0) {
    EXPECT_EQ(after.mtime.tv_sec, last_mtime.tv_sec);
    EXPECT_EQ(after.mtime.tv_nsec, last_mtime.tv_nsec);
  }
}

// Builds the child's environment: the sanitizers' settings of this process
// (they change how the program runs, not what it reads), then variables of
// known bytes that bring the block past several of the reader's growth
// steps (a 4 KiB probe, then 64 KiB, doubled), of even length.
std::vector<std::string> padded_environment() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  const auto letters = random_bytes(3 * 60000, 2201);
  for (int i = 0; i < 3; ++i) {
    std::string var = "PAIRMEND_TEST_PAD" + std::to_string(i) + "=";
    for (size_t k = 0; k < 60000; ++k) var += static_cast<char>('a' + letters[i * 60000 + k] % 26);
    env.push_back(var);
  }
  size_t block = 0;
  for (const auto& e : env) block += e.size() + 1;
  if (block % 2 != 0) env.back() += 'z';
  return env;
}

TEST(HostileInput, FileShorterOrLongerThanItsReportedSizeIsReadWhole) {
  // Files of the kernel report a size that is not their length: under
  // /proc the size is 0 whatever they hold, under /sys a page (4096)
  // however little they hold. The program must read exactly what is there.
  // Each even-length content is given a target with its first pair (or,
  // for long contents, a pair far in) changed: the repair line, found by a
  // MD5 over the whole, proves every byte was read and no more. An odd
  // length proves it by the odd-length stop.
  struct Case {
    const char* why;
    std::string path;
    std::optional<std::vector<std::string>> environment;  // the child's, when the content comes from it
  };
  const std::vector<std::string> env = padded_environment();
  const Case cases[] = {
      {"/proc: size 0, about 180 KiB of the child's own environment, read through the probe and two doublings",
       "/proc/self/environ", env},
      {"/sys: size 4096, a few bytes (the CPUs online)", "/sys/devices/system/cpu/online", std::nullopt},
      {"/sys: size 4096, a few bytes (the CPUs possible)", "/sys/devices/system/cpu/possible", std::nullopt},
      {"/sys: size 4096, one short line", "/sys/kernel/mm/transparent_hugepage/enabled", std::nullopt},
  };
  int ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<uint8_t> content;
    if (c.environment) {
      for (const auto& e : *c.environment) {
        content.insert(content.end(), e.begin(), e.end());
        content.push_back(0);
      }
    } else {
      struct stat st{};
      if (stat(c.path.c_str(), &st) != 0) continue;  // no such file here
      content = file_bytes(c.path);
      // Only a file whose size is wrong belongs here.
      if (content.empty() || static_cast<uint64_t>(st.st_size) == content.size()) continue;
    }
    if (content.empty()) continue;
    ++ran;
    std::cout << "[ content  ] " << c.path << ": " << content.size() << " bytes\n";
    RunOptions options;
    options.environment = c.environment;
    if (content.size() % 2 != 0) {
      const auto r = run_pairmend({c.path, "0", GOOD_MD5}, options);
      EXPECT_EQ(r.exit_status, 101);
      EXPECT_EQ(diagnostic_message(r), ODD_LENGTH_STOP);
      continue;
    }
    const uint64_t at = content.size() > 200000 ? 100000 : 0;
    std::vector<uint8_t> intact = content;
    intact[at] ^= 0x01;
    const DamagedFile file = damage_pair(intact, at, 0x01);  // damaged: the content as it is
    ASSERT_TRUE(file.damaged == content);
    const auto r = run_pairmend({c.path, file.crc, file.md5}, options);
    ASSERT_EQ(r.setup_error, "");
    expect_repair_found(r, file.repair_line());
  }
  if (ran == 0) GTEST_SKIP() << "neither /proc nor /sys has a file of a wrong size here";
}

// 32 MiB, damaged near its start, so that about 250 CRC candidates are
// each hashed through most of the file: a confirmation long enough that
// the signal after the count line nearly always lands in it.
struct SlowConfirmation {
  std::string path;
  std::string crc;
  std::string md5;
  std::string repair_line;
};

const SlowConfirmation& slow_confirmation() {
  static const SlowConfirmation made = [] {
    const DamagedFile file = write_damaged("slow-confirmation", random_bytes(size_t{32} << 20, 2301), 0x3038, 0x40);
    return SlowConfirmation{file.path, file.crc, file.md5, file.repair_line()};
  }();
  return made;
}

TEST(HostileInput, SignalDuringTheConfirmationEndsTheRunAndLeavesTheFile) {
  // The program has no handler for these signals: it must end by them at
  // once, print nothing more, and (as it never writes the file) leave the
  // file as it was. The signal goes once the count line is out. Standard
  // output has room for the count line and not for the match line after
  // it, so however fast the machine, the program is then in the
  // confirmation or waits to write the match line: it cannot end first.
  const SlowConfirmation& file = slow_confirmation();
  const size_t room = count_line(999'999'999).size();
  ASSERT_LT(room, count_line(1).size() + file.repair_line.size());
  struct Case {
    const char* why;
    int signal;
  };
  const Case cases[] = {
      {"interrupt (Ctrl-C)", SIGINT},
      {"termination (kill, shutdown)", SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const FileState before = state_of(file.path);
    RunOptions options;
    options.stdout_to = StdoutTo::pipe_with_room;
    options.stdout_room = room;
    options.signal_after_first_line = c.signal;
    const auto r = run_pairmend({file.path, file.crc, file.md5}, options);
    ASSERT_EQ(r.setup_error, "");
    EXPECT_EQ(r.signal, c.signal) << "status " << r.exit_status << ", stdout:\n" << r.out;
    EXPECT_EQ(r.exit_status, -1);
    EXPECT_TRUE(is_count_line(r.out)) << "only the count line comes before the confirmation:\n" << r.out;
    EXPECT_EQ(r.err, "");
    expect_untouched(file.path, before);
  }
}

TEST(HostileInput, ReadOnlyFileIsReadAndLeftAlone) {
  // The program must need no more than read access. Mode 0444 does not stop
  // root, so for it the test is only that the run works and leaves the file
  // (and its mode) alone; a read-only mount stops root too.
  struct Case {
    const char* why;
    bool chmod_read_only;
    bool mount_read_only;
  };
  const Case cases[] = {
      {"mode 0444", true, false},
      {"on a read-only bind mount", false, true},
      {"mode 0444 on a read-only bind mount", true, true},
  };
  const DamagedFile file = damage_pair(random_bytes(256 * 1024, 2401), 0x2a2, 0x10);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string dir = new_folder("read-only-" + std::to_string(n++));
    const std::string path = write_temp_file("read-only-" + std::to_string(n - 1) + "/damaged.bin", file.damaged);
    if (c.chmod_read_only) {
      ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    }
    const FileState before = state_of(path);
    RunOptions options;
    if (c.mount_read_only) options.read_only_mount = dir;
    const auto r = run_pairmend({path, file.crc, file.md5}, options);
    if (!r.setup_error.empty()) {
      std::cout << "[ skipped  ] " << c.why << ": cannot make the mount: " << r.setup_error << "\n";
      continue;
    }
    expect_repair_found(r, file.repair_line());
    expect_untouched(path, before);
    chmod(path.c_str(), 0644);
  }
}

const OsText NO_SPACE = {"storage full", 28, "No space left on device"};
const OsText BROKEN_PIPE = {"broken pipe", 32, "Broken pipe"};

TEST(HostileOutput, EachPhaseThatWritesReportsAFailedWrite) {
  // The program writes in three phases: the count line, the match lines of
  // a damaged file, and the blocks of lines of an intact file. A failed
  // write in any of them is the fatal stop with status 101 that names the
  // error, never a death by SIGPIPE nor a silent loss. The bytes that did
  // get out must be the right ones.
  const DamagedFile damaged = write_damaged("phase-damaged", random_bytes(4096, 2501), 0x7e, 0x21);
  const std::string& damaged_path = damaged.path;
  // An intact file of 1 MiB prints 14 MB of lines, in blocks of about 1 MB:
  // far more than any pipe holds.
  const std::vector<uint8_t> intact = random_bytes(size_t{1} << 20, 2502);
  const std::string intact_path = write_temp_file("phase-intact", intact);
  const std::string intact_output = unchanged_output(intact);
  const std::string intact_count = count_line(intact.size() / 2);

  // The damaged file's count line, from a run that can write.
  const auto normal = run_pairmend({damaged_path, damaged.crc, damaged.md5});
  ASSERT_EQ(normal.exit_status, 0) << normal.err;
  const size_t count_end = normal.out.find('\n');
  ASSERT_NE(count_end, std::string::npos);
  const std::string damaged_count = normal.out.substr(0, count_end + 1);
  ASSERT_TRUE(is_count_line(damaged_count));
  ASSERT_EQ(normal.out.substr(count_end + 1), damaged.repair_line()) << "the file must have its repair";

  struct Case {
    const char* why;
    bool intact_file;
    StdoutTo to;
    size_t room;
    OsText error;
    std::string out;        // what must have got out, whole
    bool out_is_prefix;     // or, when set, the start of the whole output that got out
  };
  const Case cases[] = {
      {"count line: the disk is full", false, StdoutTo::dev_full, 0, NO_SPACE, "", false},
      {"count line: the reader has gone before it", false, StdoutTo::closed_pipe, 0, BROKEN_PIPE, "", false},
      {"count line: the pipe is full and its reader leaves while the write waits", false,
       StdoutTo::pipe_with_room, 0, BROKEN_PIPE, "", false},
      {"match line: the count line got out, then the reader leaves", false, StdoutTo::pipe_with_room,
       damaged_count.size(), BROKEN_PIPE, damaged_count, false},
      {"intact lines: the disk is full (the count line fails already)", true, StdoutTo::dev_full, 0, NO_SPACE, "",
       false},
      {"intact lines: the count line got out, then the reader leaves before the first block", true,
       StdoutTo::pipe_with_room, intact_count.size(), BROKEN_PIPE, intact_count, false},
      {"intact lines: a block got out in part (a pipe's worth), then the reader leaves", true,
       StdoutTo::unread_pipe, 0, BROKEN_PIPE, intact_count, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string& path = c.intact_file ? intact_path : damaged_path;
    const FileState before = state_of(path);
    RunOptions options;
    options.stdout_to = c.to;
    options.stdout_room = c.room;
    const auto r = c.intact_file
                       ? run_pairmend({path, crc_hex(zlib_crc32(intact)), hex_of(reference_md5(intact))}, options)
                       : run_pairmend({path, damaged.crc, damaged.md5}, options);
    ASSERT_EQ(r.setup_error, "");
    EXPECT_EQ(r.signal, 0) << "killed by a signal instead of reporting";
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(diagnostic_message(r), c.error.print_failure(false));
    if (c.out_is_prefix) {
      EXPECT_GT(r.out.size(), c.out.size()) << "the failure must come after some lines got out";
      EXPECT_EQ(r.out, intact_output.substr(0, r.out.size())) << "the lines that got out are wrong";
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    expect_untouched(path, before);
  }
}

}  // namespace
}  // namespace pairmend::test
