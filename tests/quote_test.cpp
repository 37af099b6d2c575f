// Paths as diagnostics quote them: escapes for everything that would not
// read back as itself; and text from elsewhere with the same escapes,
// unquoted or quoted as a name read from a file.
#include <gtest/gtest.h>

#include <string>

#include "engine/quote.h"

namespace pairmend {
namespace {

// Checks the quoting of paths against exact expected text, with a separate table for each platform
// because the path's character type and the escaping rules differ. One test, shared by both, runs
// whichever table was compiled in. Expected text is UTF-8 on either platform.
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
  // A mismatch does not end the loop, so one run reports every failing row.
  for (const auto& c : QUOTE_CASES) EXPECT_EQ(quote_path(c.path), c.expected) << c.why;
}

TEST(ShownText, TheEscapesOfAPathWithoutItsQuoting) {
  struct Case {
    std::string text;
    const char* expected;
    const char* why;
  };
  const Case cases[] = {
      {"error: use of undeclared identifier 'x' in C:\\k.cl",
       "error: use of undeclared identifier 'x' in C:\\k.cl", "quotes and backslashes stand"},
      {"", "", "empty"},
      {"a\x1b[2Jb\x07\x7f", "a\\x1b[2Jb\\x07\\x7f", "escape, bell and delete"},
      {"tab\tnl\ncr\r", "tab\\tnl\\ncr\\r", "the usual control characters"},
      {std::string("nul\0in", 6), "nul\\x00in", "a NUL byte"},
      {"na\xc3\xafve \xe6\x97\xa5", "na\xc3\xafve \xe6\x97\xa5", "printable UTF-8"},
      {"\xff\xc3", "\\xff\\xc3", "bytes that are no UTF-8, one cut off at the end"},
      {"\xc2\x9b" "31m", "\\u{009b}31m", "a C1 control (CSI)"},
      {"a\xe2\x80\xae" "b", "a\\u{202e}b", "a right-to-left override"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_text(c.text), c.expected) << c.why;
}

TEST(QuotedText, ANameFromAChecksumFileOnEverySystem) {
  struct Case {
    std::string text;
    const char* expected;
    const char* why;
  };
  const Case cases[] = {
      {"disc 1/a.bin", "'disc 1/a.bin'", "plain"},
      {"", "''", "empty"},
      {"it's", "'it\\'s'", "the quote is escaped"},
      {"a\\b", "'a\\\\b'", "a backslash is part of the name, and doubled on Windows too"},
      {"new\nline\r", "'new\\nline\\r'", "the usual control characters"},
      {"caf\xe9", "'caf\\xe9'", "a byte that is no UTF-8"},
      {"na\xc3\xafve", "'na\xc3\xafve'", "printable UTF-8"},
      {"evil\xe2\x80\xaetxt", "'evil\\u{202e}txt'", "a right-to-left override"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_text(c.text), c.expected) << c.why;
}

}  // namespace
}  // namespace pairmend
