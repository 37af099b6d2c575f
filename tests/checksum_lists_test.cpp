// The md5sum list and SFV readers, as tables of texts and what each gives,
// on lists made by md5sum and cksfv themselves (tests/data/lists), and the
// joining of the two lists of the same files.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sources/checksum_lists.h"
#include "support/files.h"
#include "support/hex_text.h"
#include "support/reference.h"

namespace pairmend {
namespace {

// "ünïcödé ✓.dat"
const std::string UNICODE_NAME =
    "\xc3\xbc"
    "n"
    "\xc3\xaf"
    "c"
    "\xc3\xb6"
    "d"
    "\xc3\xa9"
    " \xe2\x9c\x93.dat";

// The readers take hashes as text and open none of the listed files, so these need not match any
// content. This one is all lower case; the next has upper-case letters in its first half and
// lower-case in its second, so one hash covers both.
constexpr std::string_view EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e";
constexpr std::string_view OTHER_MD5 = "0123456789ABCDEFfedcba9876543210";

// What a line is expected to give: a name, and its MD5 or CRC-32.
struct Named {
  std::string name;
  // Empty means that the entry must have no MD5, not that it goes unchecked.
  std::string_view md5 = {};
  // An absent value differs from zero: "a.bin 00000000" must give a CRC-32 of 0, while an entry
  // from an md5sum list must give none.
  std::optional<uint32_t> crc = {};
};

// One row of a reader's table. An empty error means the text must be read, so a row with neither
// entries nor error expects an empty list. The text is a std::string because some rows are put
// together from pieces and some hold a NUL byte.
struct ListCase {
  const char* why;
  std::string text;
  std::vector<Named> entries;  // where it is read
  std::string error = {};      // the whole message, where it is not
};

using Result = std::variant<std::vector<ListedFile>, SourceError>;

// Shared by the tables of both readers and of join_lists, whose plain vector converts to the first
// alternative of Result. A failed ASSERT returns from this function alone, so the rows after it
// still run.
void expect_case(const ListCase& c, const Result& got) {
  SCOPED_TRACE(c.why);
  if (!c.error.empty()) {
    const auto* error = std::get_if<SourceError>(&got);
    ASSERT_NE(error, nullptr) << "read, though it should fail";
    // The whole message is compared, so the quoted list name, the line number and the wording are
    // all fixed by the tables.
    EXPECT_EQ(error->message, c.error);
    return;
  }
  const auto* entries = std::get_if<std::vector<ListedFile>>(&got);
  // The message is fetched when the assertion fails, and then the variant holds a SourceError, so
  // the get cannot throw.
  ASSERT_NE(entries, nullptr) << std::get<SourceError>(got).message;
  // Has to stop on a mismatch, since the loop indexes both lists with one counter.
  ASSERT_EQ(entries->size(), c.entries.size());
  for (size_t i = 0; i < entries->size(); ++i) {
    const ListedFile& e = (*entries)[i];
    EXPECT_EQ(e.name, c.entries[i].name);
    EXPECT_TRUE(e.group.empty());
    // These formats give a name and one hash, so a group, size or longer hash would mean that the
    // reader made something up.
    EXPECT_FALSE(e.size || e.sha1 || e.sha256);
    if (c.entries[i].md5.empty()) {
      EXPECT_FALSE(e.md5);
    } else {
      // Compared as 16 bytes and not as text, which is why upper- and lower-case digits are equal
      // here.
      EXPECT_EQ(e.md5, test::digest_of_hex<16>(c.entries[i].md5)) << e.name;
    }
    // Compares the optionals themselves: two absent values are equal, and an absent one does not
    // equal 0.
    EXPECT_EQ(e.crc, c.entries[i].crc) << e.name;
  }
}

// Takes the name as a view with its own length, so a NUL inside it reaches the list. Appending a
// plain literal would stop at the NUL and the row would test the name "a".
std::string md5_line(std::string_view separator, std::string_view name) {
  return std::string(EMPTY_MD5) + std::string(separator) + std::string(name) + "\n";
}

TEST(ReadMd5List, Table) {
  const std::string h(EMPTY_MD5);
  // After the hash comes one space or tab, then at most one more space or star as the marker; what
  // follows is the name to the line's end. So three spaces give " a.bin" and " **a.bin" gives
  // "*a.bin". A backslash becomes '/' unless the line itself begins with one: then \\, \n and \r
  // are decoded and a decoded backslash stays. A tagged name ends at the last ") = ", so "(x) =
  // y.bin)" names "x) = y.bin". One bad line fails the whole list, even after good ones.
  const ListCase cases[] = {
      {"two spaces: md5sum's text mode", h + "  a.bin\n", {{"a.bin", EMPTY_MD5}}},
      {"the binary marker", h + " *a.bin\n", {{"a.bin", EMPTY_MD5}}},
      {"an upper-case hash", std::string(OTHER_MD5) + "  a.bin\n", {{"a.bin", OTHER_MD5}}},
      {"one space alone, as md5sum --check takes it", h + " a.bin\n", {{"a.bin", EMPTY_MD5}}},
      {"a tab alone", h + "\ta.bin\n", {{"a.bin", EMPTY_MD5}}},
      {"a third space begins the name", h + "   a.bin\n", {{" a.bin", EMPTY_MD5}}},
      {"a star after the marker begins the name", h + " **a.bin\n", {{"*a.bin", EMPTY_MD5}}},
      {"a line indented by hand", "  \t" + h + "  a.bin\n", {{"a.bin", EMPTY_MD5}}},
      {"spaces within and after a name are the name's",
       h + "  a  b .bin \n",
       {{"a  b .bin ", EMPTY_MD5}}},
      {"UTF-8 names as they stand", h + "  " + UNICODE_NAME + "\n", {{UNICODE_NAME, EMPTY_MD5}}},
      {"bytes that are no UTF-8 name the file as they stand",
       h + "  caf\xe9.txt\n",
       {{"caf\xe9.txt", EMPTY_MD5}}},
      {"backslashes of a list made on Windows separate folders",
       h + " *disc 1\\data\\a.bin\n",
       {{"disc 1/data/a.bin", EMPTY_MD5}}},
      {"an escaped line: \\\\, \\n and \\r are part of the name",
       "\\" + h + "  a\\\\b\\nc\\rd\n",
       {{"a\\b\nc\rd", EMPTY_MD5}}},
      {"md5sum --tag", "MD5 (a b.bin) = " + h + "\n", {{"a b.bin", EMPTY_MD5}}},
      {"OpenSSL's spacing", "MD5(a.bin)= " + h + "\n", {{"a.bin", EMPTY_MD5}}},
      {"a tagged name holding ') = '",
       "MD5 (x) = y.bin) = " + h + "\n",
       {{"x) = y.bin", EMPTY_MD5}}},
      {"a tagged escaped line", "\\MD5 (a\\nb\\\\c) = " + h + "\n", {{"a\nb\\c", EMPTY_MD5}}},
      {"a tagged name with backslashes", "MD5 (d\\a.bin) = " + h + "\n", {{"d/a.bin", EMPTY_MD5}}},
      {"a byte order mark and CRLF line ends",
       "\xef\xbb\xbf" + h + "  a.bin\r\n" + std::string(OTHER_MD5) + " *b.bin\r\n",
       {{"a.bin", EMPTY_MD5}, {"b.bin", OTHER_MD5}}},
      {"blank lines, white space and comments are nothing",
       "\n# made by hand\n  \t\n" + h + "  a.bin\n\n#" + h + "  b.bin\n",
       {{"a.bin", EMPTY_MD5}}},
      {"no line end after the last line",
       h + "  a.bin\n" + h + "  b.bin",
       {{"a.bin", EMPTY_MD5}, {"b.bin", EMPTY_MD5}}},
      {"the lines' order is kept",
       h + "  z\n" + h + "  a\n" + h + "  m\n",
       {{"z", EMPTY_MD5}, {"a", EMPTY_MD5}, {"m", EMPTY_MD5}}},
      {"an empty list", "", {}},
      {"a byte order mark alone", "\xef\xbb\xbf", {}},

      {"a hash one digit short",
       "\n# x\n" + h.substr(1) + "  a.bin\n",
       {},
       "'MD5SUMS', line 3: the hash has 31 hexadecimal digits, not 32"},
      {"a SHA-1 list",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709  a.bin\n",
       {},
       "'MD5SUMS', line 1: the hash has 40 hexadecimal digits, not 32"},
      {"a digit that is no hexadecimal digit",
       h.substr(0, 31) + "g  a.bin\n",
       {},
       "'MD5SUMS', line 1: the hash is not 32 hexadecimal digits"},
      {"a hash of one digit",
       "a  b.bin\n",
       {},
       "'MD5SUMS', line 1: the hash has 1 hexadecimal digit, not 32"},
      {"the hash run into the name",
       h + "x.bin\n",
       {},
       "'MD5SUMS', line 1: not an md5sum line (HASH  NAME, HASH *NAME or MD5 (NAME) = HASH)"},
      {"text that is no md5sum line",
       h + "  a.bin\nhello world\n",
       {},
       "'MD5SUMS', line 2: not an md5sum line (HASH  NAME, HASH *NAME or MD5 (NAME) = HASH)"},
      {"an SFV line",
       "a.bin 1234ABCD\n",
       {},
       "'MD5SUMS', line 1: not an md5sum line (HASH  NAME, HASH *NAME or MD5 (NAME) = HASH)"},
      {"a hash alone", h + "\n", {}, "'MD5SUMS', line 1: no file name after the hash"},
      {"a hash and spaces", h + "   \r\n", {}, "'MD5SUMS', line 1: no file name after the hash"},
      {"a hash and the marker", h + " *\n", {}, "'MD5SUMS', line 1: no file name after the hash"},
      {"a NUL byte in the name",
       md5_line("  ", std::string("a\0b", 3)),
       {},
       "'MD5SUMS', line 1: a NUL byte in the name"},
      {"an escape md5sum never writes",
       "\\" + h + "  a\\tb\n",
       {},
       "'MD5SUMS', line 1: a backslash in the escaped name that is no \\\\, \\n or \\r"},
      {"a backslash that ends an escaped name",
       "\\" + h + "  ab\\\n",
       {},
       "'MD5SUMS', line 1: a backslash in the escaped name that is no \\\\, \\n or \\r"},
      {"a tagged line with a short hash",
       "MD5 (a) = " + h.substr(2) + "\n",
       {},
       "'MD5SUMS', line 1: the hash is not 32 hexadecimal digits"},
      {"a tagged line without its parenthesis",
       "MD5 (a = " + h + "\n",
       {},
       "'MD5SUMS', line 1: not an md5sum line (HASH  NAME, HASH *NAME or MD5 (NAME) = HASH)"},
      {"a tagged line without a name",
       "MD5 () = " + h + "\n",
       {},
       "'MD5SUMS', line 1: no file name between the parentheses"},
      {"a tagged line of another hash",
       "SHA1 (a) = da39a3ee5e6b4b0d3255bfef95601890afd80709\n",
       {},
       "'MD5SUMS', line 1: not an md5sum line (HASH  NAME, HASH *NAME or MD5 (NAME) = HASH)"},
      {"a name twice, even with the same hash",
       h + "  a.bin\n" + h + "  b.bin\n\n" + h + " *a.bin\n",
       {},
       "'MD5SUMS' lists 'a.bin' twice (lines 1 and 4)"},
      {"a name twice in two forms",
       h + "  d/a.bin\nMD5 (d\\a.bin) = " + h + "\n",
       {},
       "'MD5SUMS' lists 'd/a.bin' twice (lines 1 and 2)"},
      {"a name twice is shown escaped",
       "\\" + h + "  a\\nb\n\\" + h + "  a\\nb\n",
       {},
       "'MD5SUMS' lists 'a\\nb' twice (lines 1 and 2)"},
  };
  for (const ListCase& c : cases) expect_case(c, read_md5_list(test::text_bytes(c.text), "'MD5SUMS'"));
}

TEST(ReadSfv, Table) {
  // An SFV line is split from its end: trailing white space is dropped, the last word is the
  // CRC-32, and the run of white space before it separates the name. That lets names hold spaces
  // or look like a CRC-32 themselves. An md5sum line therefore fails on "a.bin", taken for its
  // CRC-32. A single word gives one of two errors: eight hexadecimal digits lack a name, and
  // anything else is no SFV line. Comments begin with ';' here, not '#'.
  const ListCase cases[] = {
      {"cksfv's form", "a.bin 1234ABCD\n", {{"a.bin", {}, 0x1234ABCDu}}},
      {"a lower-case CRC-32", "a.bin 1234abcd\n", {{"a.bin", {}, 0x1234ABCDu}}},
      {"leading zeros", "a.bin 00000000\n", {{"a.bin", {}, 0u}}},
      {"spaces in a name: the CRC-32 is after the last run",
       "disc 1  track 01.bin   89abcdef\n",
       {{"disc 1  track 01.bin", {}, 0x89ABCDEFu}}},
      {"tabs separate too", "a b.bin\t\t89abcdef\n", {{"a b.bin", {}, 0x89ABCDEFu}}},
      {"white space after the CRC-32", "a.bin 89abcdef \t\n", {{"a.bin", {}, 0x89ABCDEFu}}},
      {"UTF-8 names",
       "\xe5\x8d\x98\xe8\xaa\x9e.bin 89abcdef\n",
       {{"\xe5\x8d\x98\xe8\xaa\x9e.bin", {}, 0x89ABCDEFu}}},
      {"backslashes separate folders",
       "disc 1\\a.bin 89ABCDEF\n",
       {{"disc 1/a.bin", {}, 0x89ABCDEFu}}},
      {"comments, a byte order mark, CRLF and blank lines",
       "\xef\xbb\xbf; Generated by hand\r\n;\r\n\r\n  \r\na.bin 00000001\r\nb.bin 00000002\r\n",
       {{"a.bin", {}, 1u}, {"b.bin", {}, 2u}}},
      {"a name that looks like a CRC-32", "12345678 89abcdef\n", {{"12345678", {}, 0x89ABCDEFu}}},
      {"an empty SFV", "", {}},

      {"a CRC-32 one digit short",
       ";\na.bin 1234abc\n",
       {},
       "'files.sfv', line 2: the CRC-32 after the name is not 8 hexadecimal digits"},
      {"a CRC-32 of nine digits",
       "a.bin 1234abcde\n",
       {},
       "'files.sfv', line 1: the CRC-32 after the name is not 8 hexadecimal digits"},
      {"an MD5 for a CRC-32",
       "a.bin d41d8cd98f00b204e9800998ecf8427e\n",
       {},
       "'files.sfv', line 1: the CRC-32 after the name is not 8 hexadecimal digits"},
      {"a digit that is no hexadecimal digit",
       "a.bin 1234abcg\n",
       {},
       "'files.sfv', line 1: the CRC-32 after the name is not 8 hexadecimal digits"},
      {"a name alone", "a.bin\n", {}, "'files.sfv', line 1: not an SFV line (NAME CRC32)"},
      {"a CRC-32 alone", "1234abcd\n", {}, "'files.sfv', line 1: no file name before the CRC-32"},
      {"a CRC-32 after white space alone",
       "  1234abcd\n",
       {},
       "'files.sfv', line 1: no file name before the CRC-32"},
      {"an md5sum line",
       "d41d8cd98f00b204e9800998ecf8427e  a.bin\n",
       {},
       "'files.sfv', line 1: the CRC-32 after the name is not 8 hexadecimal digits"},
      {"a NUL byte in the name",
       std::string("a\0b 1234abcd\n", 13),
       {},
       "'files.sfv', line 1: a NUL byte in the name before the CRC-32"},
      {"a name twice",
       "a.bin 00000001\nb.bin 00000002\na.bin 00000001\n",
       {},
       "'files.sfv' lists 'a.bin' twice (lines 1 and 3)"},
      {"a name twice in two spellings",
       "d/a.bin 00000001\nd\\a.bin 00000002\n",
       {},
       "'files.sfv' lists 'd/a.bin' twice (lines 1 and 2)"},
  };
  // The texts go in as bytes with their full length. The NUL row gives its length, 13, for the
  // same reason: four bytes up to the space, eight digits and the line feed.
  for (const ListCase& c : cases) expect_case(c, read_sfv(test::text_bytes(c.text), "'files.sfv'"));
}

// Builds one entry for the join tests. Passing {} for a hash leaves it unset, which is how a row
// tells an md5sum entry from an SFV one; the JoinLists table also uses both to make conflicts.
ListedFile listed(std::string name, std::optional<std::string_view> md5,
                  std::optional<uint32_t> crc) {
  ListedFile f;
  f.name = std::move(name);
  if (md5) f.md5 = test::digest_of_hex<16>(*md5);
  f.crc = crc;
  return f;
}

TEST(JoinLists, Table) {
  struct Case {
    const char* why;
    std::vector<ListedFile> md5_list;
    std::vector<ListedFile> sfv;
    std::vector<Named> expected;
  };
  // Names are matched exactly, case included, and a match adds the hash that the entry lacks. The
  // order is the md5 list's, then the SFV's remaining names in their own order. A hash already
  // there is kept: in the last row "a" gets its MD5 from the first entry and CRC-32 7 from the
  // second, so the SFV's other MD5 and its 9 change nothing.
  const Case cases[] = {
      {"the same files in another order: the md5 list's order, both hashes",
       {listed("a", EMPTY_MD5, {}), listed("b", OTHER_MD5, {})},
       {listed("b", {}, 2), listed("a", {}, 1)},
       {{"a", EMPTY_MD5, 1u}, {"b", OTHER_MD5, 2u}}},
      {"the SFV's others after the md5 list's, in the SFV's order",
       {listed("m", EMPTY_MD5, {})},
       {listed("z", {}, 3), listed("m", {}, 1), listed("c", {}, 2)},
       {{"m", EMPTY_MD5, 1u}, {"z", {}, 3u}, {"c", {}, 2u}}},
      {"files in the md5 list alone keep no CRC-32",
       {listed("a", EMPTY_MD5, {}), listed("b", OTHER_MD5, {})},
       {listed("b", {}, 2)},
       {{"a", EMPTY_MD5, {}}, {"b", OTHER_MD5, 2u}}},
      {"names differing in case are different files",
       {listed("A.bin", EMPTY_MD5, {})},
       {listed("a.bin", {}, 1)},
       {{"A.bin", EMPTY_MD5, {}}, {"a.bin", {}, 1u}}},
      {"no md5 list", {}, {listed("b", {}, 2), listed("a", {}, 1)}, {{"b", {}, 2u}, {"a", {}, 1u}}},
      {"no SFV", {listed("b", EMPTY_MD5, {})}, {}, {{"b", EMPTY_MD5, {}}}},
      {"neither", {}, {}, {}},
      {"a name given twice is kept once, its hashes together",
       {listed("a", EMPTY_MD5, {}), listed("a", {}, 7)},
       {listed("a", OTHER_MD5, 9)},
       {{"a", EMPTY_MD5, 7u}}},
  };
  for (const Case& c : cases) {
    // The join reads no text and returns a plain list, so the row's text is empty and its error is
    // left at the default, which selects the comparison of entries.
    expect_case(ListCase{c.why, "", c.expected}, join_lists(c.md5_list, c.sfv));
  }
}

// The fixtures: each file's bytes are "the bytes of NAME\n".
std::vector<uint8_t> content_of(const std::string& name) {
  // Takes the real name, not its escaped spelling: for "new\nline.bin" the content has a line feed
  // in the middle as well as the one at the end.
  return test::bytes_of("the bytes of " + name + "\n");
}

std::vector<uint8_t> fixture(const std::string& name) {
  // PAIRMEND_SOURCE_DIR has to be defined when this is compiled; the lists are read from the
  // source tree under it.
  return test::file_bytes(std::string(PAIRMEND_SOURCE_DIR) + "/tests/data/lists/" + name);
}

// The order is that of the lines in the lists, and the first four are also the files of files.sfv,
// so a name put among them breaks the SFV test. The last two need md5sum's escaping: by the SFV
// table above, "back\slash.bin" would be read as "back/slash.bin". UNICODE_NAME must stay defined
// above this, as globals in one file are initialised in order.
const std::vector<std::string> MD5SUMS_FILES = {"plain.bin",       "name with spaces.txt",
                                                UNICODE_NAME,      "sub/inner.bin",
                                                "back\\slash.bin", "new\nline.bin"};

// Checks a list against hashes worked out anew from the expected names, so a wrong name and a
// wrong hash show up as separate failures. The read result stays in a local because entries points
// into it.
void expect_md5_fixture(const std::string& name, const std::vector<std::string>& files) {
  SCOPED_TRACE(name);
  const auto read = read_md5_list(fixture(name), "'" + name + "'");
  const auto* entries = std::get_if<std::vector<ListedFile>>(&read);
  ASSERT_NE(entries, nullptr) << std::get<SourceError>(read).message;
  ASSERT_EQ(entries->size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ((*entries)[i].name, files[i]);
    EXPECT_EQ((*entries)[i].md5, test::reference_md5(content_of(files[i]))) << files[i];
    EXPECT_FALSE((*entries)[i].crc);
  }
}

TEST(ChecksumListFixtures, WhatMd5sumWrote) {
  expect_md5_fixture("MD5SUMS", MD5SUMS_FILES);
  // The tagged form must give the same names, order and hashes as the plain one, so both share one
  // expected list.
  expect_md5_fixture("tagged.md5", MD5SUMS_FILES);
  // "*star.bin" begins with the marker character itself; a reader that dropped every leading star
  // would give "star.bin".
  expect_md5_fixture("binary.md5", {"plain.bin", "*star.bin", "sub/inner.bin"});
}

TEST(ChecksumListFixtures, WhatCksfvWroteJoinedWithMd5sums) {
  const auto sfv = read_sfv(fixture("files.sfv"), "'files.sfv'");
  // Points into sfv, which therefore has to outlive the join below.
  const auto* sfv_entries = std::get_if<std::vector<ListedFile>>(&sfv);
  ASSERT_NE(sfv_entries, nullptr) << std::get<SourceError>(sfv).message;
  // The loop and the join below rely on these being the first four names of MD5SUMS_FILES.
  ASSERT_EQ(sfv_entries->size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*sfv_entries)[i].name, MD5SUMS_FILES[i]);
    EXPECT_EQ((*sfv_entries)[i].crc, test::zlib_crc32(content_of(MD5SUMS_FILES[i])));
  }

  const auto md5 = read_md5_list(fixture("MD5SUMS"), "'MD5SUMS'");
  // Guards the std::get in the join, which would throw if the list had failed to read.
  ASSERT_TRUE(std::holds_alternative<std::vector<ListedFile>>(md5));
  const std::vector<ListedFile> joined =
      join_lists(std::get<std::vector<ListedFile>>(md5), *sfv_entries);
  // Six entries show that all four SFV names met their md5sum partners. Had one differed, say in
  // the bytes of the Unicode name, the join would have added it at the end and given seven.
  ASSERT_EQ(joined.size(), MD5SUMS_FILES.size());
  for (size_t i = 0; i < joined.size(); ++i) {
    SCOPED_TRACE(MD5SUMS_FILES[i]);
    EXPECT_EQ(joined[i].name, MD5SUMS_FILES[i]);
    EXPECT_EQ(joined[i].md5, test::reference_md5(content_of(MD5SUMS_FILES[i])));
    // The first four have a hash from each list; "back\slash.bin" and the name with a line feed
    // are in the md5sum list alone and must stay without a CRC-32.
    if (i < 4) {
      EXPECT_EQ(joined[i].crc, test::zlib_crc32(content_of(MD5SUMS_FILES[i])));
    } else {
      EXPECT_FALSE(joined[i].crc);
    }
  }
}

}  // namespace
}  // namespace pairmend
