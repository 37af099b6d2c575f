// What only Windows has: a UTF-16 command line, names in UTF-16, paths past
// MAX_PATH, FormatMessage texts. The rest of the program as a user meets
// it, on every system, is cli_test.cpp's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/windows_api.h"
#include <shellapi.h>

#include "support/damaged_file.h"
#include "support/os_text.h"
#include "support/reference.h"
#include "support/run_program.h"

namespace pairmend::test {
namespace {

// Both this and FILE_NOT_FOUND mean "not found" to the reader, but Windows gives code 3 when a
// folder on the way is missing and code 2 when only the last name is. The second text is the one
// expected when running_under_wine() holds.
const OsText PATH_NOT_FOUND = {"not found", 3, "The system cannot find the path specified.", "Path not found."};

TEST(WindowsCommandLine, QuotingRoundTripsThroughTheSystemParser) {
  // CommandLineToArgvW is the parser the program uses: each argument must
  // come back from it exactly.
  const std::vector<std::wstring> args = {
      L"plain",
      L"",                       // an empty argument still counts
      L"two words",              // a space splits unless quoted
      L"tab\there",
      L"quote\"inside",          // a quote must be escaped
      L"\"",                     // nothing but a quote
      L"back\\slash",            // a backslash before no quote is literal
      L"ends in backslash\\",    // doubled before the closing quote
      L"ends in two\\\\",
      L"backslash then quote\\\"",  // 2n+1 backslashes, then the quote
      L"\\\\server\\share\\file",
      L"\x03b1\x03c1\x03c7\x03b5\x03af\x03bf",  // Greek
      L"\xd83d\xde00",           // a surrogate pair
      L"\xdc00",                 // a lone surrogate goes through as it is
  };
  // The program path holds spaces too, so it must be quoted as well, or it would split and shift
  // every argument after it.
  const std::wstring line = windows_command_line(L"C:\\dir with space\\pairmend.exe", args);
  int count = 0;
  wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  // The system parser counts the program path, so 14 arguments give 15 entries. The check is fatal
  // because the loop below would index past the array if entries were missing.
  ASSERT_EQ(count, static_cast<int>(args.size()) + 1) << narrow(line);
  // The parser reads the first entry by simpler rules, in which a backslash never escapes a quote,
  // so it is checked apart from the others.
  EXPECT_EQ(std::wstring(parsed[0]), L"C:\\dir with space\\pairmend.exe");
  for (size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(std::wstring(parsed[i + 1]), args[i]) << "argument " << i << " of " << narrow(line);
  }
  ::LocalFree(parsed);
}

TEST(WindowsCommandLine, OperandsAreConvertedFromUtf16) {
  const std::vector<uint8_t> content = {'a', 'b'};
  const std::string path = write_temp_file("utf16-operands", content);
  const std::string crc = crc_hex(zlib_crc32(content));
  const std::string md5 = hex_of(reference_md5(content));
  // The checksums are those of the two-byte file itself, so the one pair there is, at offset 0, is
  // "replaced" by its own bytes 0x61 0x62.
  const std::string matched = "checking md5 for 1 crc matches\n0x0: 0x61 0x62 => 0x61 0x62\n";
  struct Case {
    const char* why;
    std::string crc;
    std::string md5;
    std::string out;      // when it runs through
    std::string message;  // when it stops
  };
  // The crc32 operand has a message of its own for text that is not Unicode, apart from
  // InvalidDigit, so the cases can tell a failed conversion from a bad digit. For md5 both end in
  // the same message.
  const Case cases[] = {
      {"ASCII operands", crc, md5, matched, ""},
      {"upper-case digits", "+" + crc, md5, matched, ""},
      {"a character outside the BMP arrives whole: a digit error, not a conversion error",
       crc + "\xf0\x9f\x98\x80", md5, "",
       "required result was an error: crc32 is no hexadecimal number of at most 32 bits: InvalidDigit"},
      {"fullwidth digits are no digits", "\xef\xbc\x91", md5, "",
       "required result was an error: crc32 is no hexadecimal number of at most 32 bits: InvalidDigit"},
      {"a lone high surrogate in crc32", "\xed\xa0\x80" + crc, md5, "",
       "required value was absent: the crc32 operand is not Unicode text"},
      {"a lone low surrogate at the end of md5", crc, md5.substr(0, 31) + LONE_LOW_SURROGATE, "",
       "required value was absent: md5 is no digest of 32 hexadecimal digits"},
      {"a quote in an operand is no operand boundary", crc + "\"", md5, "",
       "required result was an error: crc32 is no hexadecimal number of at most 32 bits: InvalidDigit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto r = run_pairmend({path, c.crc, c.md5});
    EXPECT_EQ(r.out, c.out);
    // An empty message marks a case that must succeed. A stop is also held to an empty standard
    // output, by the comparison above.
    if (c.message.empty()) {
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.exit_status, 101);
      EXPECT_EQ(diagnostic_message(r), c.message);
    }
  }
}

TEST(WindowsFiles, NamesInAnyScriptAndPathsPastMaxPath) {
  // The seed is fixed, so each run damages the same bytes and expects the same repair line.
  const DamagedFile file = damage_pair(random_bytes(4096, 77), 100, 0x81);
  const std::string line = file.repair_line();

  // A directory chain that takes the path well past MAX_PATH (260), made
  // through the \\?\ form that has no such limit.
  std::string deep = temp_path("deep");
  // Each round adds a backslash and 40 letters, so eight rounds add 328 characters and pass the
  // limit however short the temporary folder's path is.
  for (int i = 0; i < 8; ++i) deep += "\\" + std::string(40, static_cast<char>('a' + i));
  const std::wstring deep_wide = L"\\\\?\\" + widen(deep);
  // CreateDirectoryW makes only the last folder of a path, so each level is made in turn. The
  // search skips the 4-character prefix and the temporary folder, which is already there.
  for (size_t at = deep_wide.find(L'\\', 4 + widen(temp_path("")).size()); ; at = deep_wide.find(L'\\', at + 1)) {
    const std::wstring dir = deep_wide.substr(0, at);
    // A folder left by an earlier run is accepted, so the test can be repeated.
    ASSERT_TRUE(::CreateDirectoryW(dir.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS)
        << ::GetLastError();
    // With no backslash left, substr took the whole path, so the deepest folder has just been
    // made. The loop must end here: npos + 1 is 0 and the search would start over.
    if (at == std::wstring::npos) break;
  }
  const std::string long_path = deep + "\\damaged.bin";
  ASSERT_GT(long_path.size(), 300u);
  {
    // Opened with no sharing, so the handle must be closed before the program runs, or its own
    // open would fail.
    const HANDLE h = ::CreateFileW((L"\\\\?\\" + widen(long_path)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
    DWORD put = 0;
    ASSERT_TRUE(::WriteFile(h, file.damaged.data(), static_cast<DWORD>(file.damaged.size()), &put, nullptr));
    ::CloseHandle(h);
  }

  struct Case {
    const char* why;
    std::string path;
  };
  // The last two cases name the same file, with the prefix and without it.
  const Case cases[] = {
      {"a Greek name", write_temp_file("\xce\xb1\xcf\x81\xcf\x87\xce\xb5\xce\xaf\xce\xbf.bin", file.damaged)},
      {"a Japanese name", write_temp_file("\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.bin", file.damaged)},
      {"a name outside the BMP (a surrogate pair)", write_temp_file("\xf0\x9f\x98\x80.bin", file.damaged)},
      {"a name with spaces", write_temp_file("with two spaces.bin", file.damaged)},
      {"a long path in the \\\\?\\ form", "\\\\?\\" + long_path},
      {"a long path as users write it", long_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto r = run_pairmend({c.path, file.crc, file.md5});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The leading newline makes the match begin a line. The repair need not be the first line
    // after the heading.
    EXPECT_NE(r.out.find("\n" + line), std::string::npos) << r.out;
  }
  std::error_code ignored;
  // The prefix is needed here too, for the tree is deeper than MAX_PATH. Passing an error code
  // keeps a failed clean-up from throwing and failing the test.
  std::filesystem::remove_all(std::filesystem::path(L"\\\\?\\" + widen(temp_path("deep"))), ignored);
}

TEST(WindowsFiles, ReadErrorsNameTheCodeKindAndSystemText) {
  const auto content = random_bytes(2, 1);
  const std::string locked = write_temp_file("locked", content);
  // Held open with no sharing: the program's open is a sharing violation.
  const HANDLE holder = ::CreateFileW(widen(locked).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  // Without this handle the locked case would simply read the file, so the test cannot go on.
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  struct Case {
    const char* why;
    std::string path;
    OsText error;
  };
  const Case cases[] = {
      {"no such file", temp_path("absent.bin"), FILE_NOT_FOUND},
      {"no such directory on the way", temp_path("absent-dir\\file.bin"), PATH_NOT_FOUND},
      {"a directory", temp_path(""), IS_A_DIRECTORY},
      {"another process holds the file without sharing", locked,
       {"permission denied", 32, "The process cannot access the file because it is being used by another process.",
        "Sharing violation."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Both operands are well formed, so the stop can only come from reading the path.
    const auto r = run_pairmend({c.path, "0", GOOD_MD5});
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(r.out, "");
    // The wording of system messages differs under Wine, so the expected text is chosen at run
    // time, while the code and kind stay the same.
    EXPECT_EQ(diagnostic_message(r), read_error_message(c.path, c.error.rendered(running_under_wine())));
  }
  ::CloseHandle(holder);
}

}  // namespace
}  // namespace pairmend::test
