// The program as a user meets it: operand count, the order of the tests on
// the operands, each fatal stop's status and message, and output failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "support/reference.h"
#include "support/run_program.h"
#include "support/sanitizer.h"

namespace pairmend::test {
namespace {

const std::string USAGE = "usage: pairmend infile crc32 md5\n";
const std::string GOOD_MD5 = "d41d8cd98f00b204e9800998ecf8427e";

// The message of a fatal diagnostic, after checking the diagnostic's frame:
// a leading line feed; "thread 'NAME' (ID) stopped at FILE:LINE:COLUMN:"
// with a repository-relative file; the message; a closing line that points
// to a debugger.
std::string diagnostic_message(const ProgramResult& r, const std::string& thread = "main") {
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
  std::string message;
};

TEST(FatalStops, FirstFailedTestDecides) {
  const StopCase cases[] = {
      {"missing file beats malformed crc32 and md5", std::nullopt, "zz", "zz",
       "required result was an error: not found (os error 2): No such file or directory"},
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
      {"crc32 that is not UTF-8", std::vector<uint8_t>{1, 2}, "12\xff", "zz",
       "required value was absent: the crc32 operand is not Unicode text"},
      {"crc32 with a lone surrogate encoded", std::vector<uint8_t>{1, 2}, "\xed\xa0\x80", GOOD_MD5,
       "required value was absent: the crc32 operand is not Unicode text"},
      {"md5 of 31 characters", std::vector<uint8_t>{1, 2}, "0", GOOD_MD5.substr(1),
       "required value was absent: md5 is no digest of 32 hexadecimal digits"},
      {"md5 that is not UTF-8", std::vector<uint8_t>{1, 2}, "0",
       GOOD_MD5.substr(0, 31) + "\xff",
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
    EXPECT_EQ(diagnostic_message(r), c.message);
  }
}

TEST(FatalStops, DirectoryIsStopOne) {
  const auto r = run_pairmend({std::filesystem::temp_directory_path().string(), "0", GOOD_MD5});
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_EQ(diagnostic_message(r),
            "required result was an error: is a directory (os error 21): Is a directory");
}

TEST(FatalStops, FileTooLargeForMemoryIsStopOne) {
  if (SANITIZED) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  // A sparse file of 1 GiB, read under a 256 MiB address-space limit.
  const std::string path = temp_path("sparse-1g");
  { std::ofstream(path, std::ios::binary); }
  std::filesystem::resize_file(path, uint64_t{1} << 30);
  RunOptions options;
  options.address_space_limit = uint64_t{256} << 20;
  const auto r = run_pairmend({path, "0", GOOD_MD5}, options);
  std::filesystem::remove(path);
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_EQ(diagnostic_message(r), "required result was an error: out of memory");
}

TEST(FatalStops, PathIsPassedUnchanged) {
  // A name that is not UTF-8 still names the file: it is never converted.
  const std::vector<uint8_t> content = {'a', 'b'};
  const std::string path = write_temp_file("name-\xff\xfe", content);
  const auto r = run_pairmend({path, crc_hex(zlib_crc32(content)), hex_of(openssl_md5(content))});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "checking md5 for 1 crc matches\n0x0: 0x61 0x62 => 0x61 0x62\n");
}

TEST(Input, FileWithoutASizeIsReadToItsEnd) {
  // A FIFO reports size 0, so the whole content comes through the growing
  // reads: 200 KiB crosses the first block and two doublings.
  auto intact = random_bytes(200 * 1024 + 6, 12);
  auto damaged = intact;
  damaged[150000] ^= 0x10;
  const std::string fifo = temp_path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out.write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
  });
  const auto r = run_pairmend({fifo, crc_hex(zlib_crc32(intact)), hex_of(openssl_md5(intact))});
  writer.join();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("\n0x249f0: 0x" + hex_of(std::span(damaged).subspan(150000, 2)).insert(2, " 0x") +
                       " => 0x" + hex_of(std::span(intact).subspan(150000, 2)).insert(2, " 0x") + "\n"),
            std::string::npos)
      << r.out;
}

TEST(OutputFailures, AreFatalStopsNotSilentLosses) {
  const std::vector<uint8_t> content = {'a', 'b'};
  const std::string path = write_temp_file("print", content);
  const std::vector<std::string> args = {path, crc_hex(zlib_crc32(content)), GOOD_MD5};
  struct Case {
    StdoutTo to;
    const char* message;
  };
  for (const auto& c : {Case{StdoutTo::dev_full, "failed printing to stdout: No space left on device (os error 28)"},
                        Case{StdoutTo::closed_pipe, "failed printing to stdout: Broken pipe (os error 32)"}}) {
    RunOptions options;
    options.stdout_to = c.to;
    const auto r = run_pairmend(args, options);
    EXPECT_EQ(r.signal, 0) << "killed by a signal instead of reporting";
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(diagnostic_message(r), c.message);
  }
}

}  // namespace
}  // namespace pairmend::test
