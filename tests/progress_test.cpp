// The progress line's text, and the path quoting of diagnostics.
#include <gtest/gtest.h>

#include <string>

#include "main/progress.h"
#include "main/quote.h"

namespace pairmend {
namespace {

struct StatusCase {
  StatusSample sample;
  unsigned columns;
  const char* expected;
  const char* why;
};

TEST(StatusText, Table) {
  const StatusCase cases[] = {
      {{Stage::reading, 0, 0, 0, {}}, 80, "reading the file", "nothing known yet"},
      {{Stage::reading, 0, 3'000'000, 0, {}}, 80, "reading the file: 3.00 MB",
       "a pipe has no size: bytes read, no percent"},
      {{Stage::reading, 0, 37, 100, {}}, 80, "reading the file: 37%", "no rate before a second look"},
      {{Stage::scan, 0, 999, 1000, {}}, 80, "scanning offsets: 99%", "percent rounds down: 100% only when done"},
      {{Stage::scan, 0, 50, 100, 10.0}, 80, "scanning offsets: 50%, 10 B/s, 0:05 left", "rate and time left; whole bytes"},
      {{Stage::hashing, 0, 1, 4, 1.0}, 80, "hashing the file: 25%, 1 B/s, 0:03 left", "3 bytes at 1 B/s"},
      {{Stage::confirming, 840, 0, 100, {}}, 80, "confirming 840 candidates: 0%", "count in the stage"},
      {{Stage::confirming, 1, 0, 100, {}}, 80, "confirming 1 candidate: 0%", "singular"},
      {{Stage::confirming, 2, 60, 100, 23.1e9}, 80, "confirming 2 candidates: 60%, 23.1 GB/s, 0:00 left",
       "under half a second left rounds to 0:00"},
      {{Stage::scan, 0, 0, 100'000'000'000, 1e6}, 80, "scanning offsets: 0%, 1.00 MB/s, 27:46:40 left",
       "hours"},
      {{Stage::scan, 0, 0, 3'600'000, 1000}, 80, "scanning offsets: 0%, 1.00 kB/s, 1:00:00 left",
       "exactly an hour"},
      {{Stage::scan, 0, 0, 3'599'000, 1000}, 80, "scanning offsets: 0%, 1.00 kB/s, 59:59 left",
       "a second under an hour"},
      {{Stage::reading, 0, 999'499, 0, {}}, 80, "reading the file: 999 kB", "rounds within the unit"},
      {{Stage::reading, 0, 999'500, 0, {}}, 80, "reading the file: 1.00 MB",
       "rounding up to 1000 moves to the next unit"},
      {{Stage::reading, 0, 150, 100, 5.0}, 80, "reading the file: 100%, 5 B/s",
       "a file that grew: done past the total, no time left"},
      {{Stage::crc, 0, 0, 0, {}}, 80, "computing the CRC-32", "no counter for the CRC"},
      {{Stage::confirming, 840, 37, 100, 23.1e9}, 21, "confirming 840 candi",
       "cut to one less than the width, so that the terminal never wraps"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_text(c.sample, c.columns), c.expected) << c.why;
  }
}

struct QuoteCase {
  OsString path;
  const char* expected;
  const char* why;
};

#ifdef _WIN32
const QuoteCase QUOTE_CASES[] = {
    {L"C:\\data\\file.bin", "'C:\\data\\file.bin'", "backslashes separate, and stand as they are"},
    {L"it's", "'it\\'s'", "the quote is escaped"},
    {L"na\u00efve \u65e5\u672c", "'na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac'", "printable text in UTF-8"},
    {L"a\U0001F600", "'a\xf0\x9f\x98\x80'", "a surrogate pair is one character"},
    {std::wstring(L"x") + wchar_t(0xDC00) + L"y", "'x\\u{dc00}y'", "an unpaired surrogate"},
    {std::wstring(L"x") + wchar_t(0xD800), "'x\\u{d800}'", "a high surrogate at the end"},
    {L"evil\u202Etxt.exe", "'evil\\u{202e}txt.exe'", "a right-to-left override"},
    {L"a\x1b[2Jb", "'a\\x1b[2Jb'", "an escape sequence cannot clear the screen"},
};
#else
const QuoteCase QUOTE_CASES[] = {
    {"data/file.bin", "'data/file.bin'", "plain"},
    {"", "''", "empty"},
    {"it's", "'it\\'s'", "the quote is escaped"},
    {"a\\x41", "'a\\\\x41'", "a backslash is doubled, so it cannot pass for an escape"},
    {"tab\there\nnl\rcr", "'tab\\there\\nnl\\rcr'", "the usual control characters"},
    {"a\x1b[2Jb\x7f", "'a\\x1b[2Jb\\x7f'", "escape and delete: a name cannot clear the screen"},
    {std::string("nul\0in", 6), "'nul\\x00in'", "a NUL byte"},
    {"na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac", "'na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac'",
     "printable UTF-8 stands as it is"},
    {"a\xf0\x9f\x98\x80", "'a\xf0\x9f\x98\x80'", "four-byte UTF-8"},
    {"name-\xff\xfe", "'name-\\xff\\xfe'", "bytes that are no UTF-8"},
    {"\xc3", "'\\xc3'", "a sequence cut off at the end"},
    {"\xc0\xaf", "'\\xc0\\xaf'", "an overlong slash"},
    {"\xed\xa0\x80", "'\\xed\\xa0\\x80'", "an encoded surrogate"},
    {"\xc2\x9b" "31m", "'\\u{009b}31m'", "a C1 control (CSI)"},
    {"evil\xe2\x80\xaetxt.exe", "'evil\\u{202e}txt.exe'", "a right-to-left override"},
    {"a\xe2\x81\xa6" "b\xe2\x80\x8f", "'a\\u{2066}b\\u{200f}'", "an isolate and a mark"},
    {"line\xe2\x80\xa8sep", "'line\\u{2028}sep'", "a line separator"},
};
#endif

TEST(QuotePath, Table) {
  for (const auto& c : QUOTE_CASES) EXPECT_EQ(quote_path(c.path), c.expected) << c.why;
}

}  // namespace
}  // namespace pairmend
