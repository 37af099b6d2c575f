// The DAT reader: a Logiqx DAT in the shape preservation projects publish
// (tests/data/lists/example.dat), tables of documents it reads and of
// those it refuses with their messages, and how a DAT is told from a list.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sources/dat_file.h"
#include "support/files.h"
#include "support/hex_text.h"
#include "support/reference.h"

namespace pairmend {
namespace {

// What an entry is expected to hold; an empty hash is one it lacks.
struct Entry {
  // The name as the reader gives it, with references resolved and backslashes turned to '/': a rom
  // written as disc\data\a.bin is expected as disc/data/a.bin.
  std::string name;
  // The name of the game or machine that the entry stands in. Its backslashes stay, unlike those
  // of the entry's own name.
  std::string group;
  // Absent and zero are different expectations: 0u wants a zero that was read, {} wants no value
  // at all. The same holds for the CRC-32 below. The cases fill the members by position, so one
  // that expects only an MD5 writes {} for each member it skips.
  std::optional<uint64_t> size = {};
  std::optional<uint32_t> crc = {};
  // The hashes are views of hexadecimal text, not copies, so that text must outlive the entry. The
  // cases use string literals and the constants below, which live as long as the program.
  std::string_view md5 = {};
  std::string_view sha1 = {};
  std::string_view sha256 = {};
};

// Compares by position, so the document's order is part of what is checked. It returns void
// because ASSERT_EQ needs that: a wrong count ends this call before an index could run past the
// shorter list, and the caller's table goes on with its next case.
void expect_entries(const std::vector<ListedFile>& got, const std::vector<Entry>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(got[i].name, expected[i].name);
    EXPECT_EQ(got[i].group, expected[i].group);
    EXPECT_EQ(got[i].size, expected[i].size);
    EXPECT_EQ(got[i].crc, expected[i].crc);
    // An empty text is checked as an absent hash rather than skipped, so a digest filed under the
    // wrong kind fails here too. The branch also keeps empty text away from digest_of_hex.
    if (expected[i].md5.empty()) {
      EXPECT_FALSE(got[i].md5);
    } else {
      // The template argument counts bytes, at two digits each: 16 for the 32 digits of an MD5, 20
      // for the 40 of a SHA-1, 32 for the 64 of a SHA-256.
      EXPECT_EQ(got[i].md5, test::digest_of_hex<16>(expected[i].md5));
    }
    if (expected[i].sha1.empty()) {
      EXPECT_FALSE(got[i].sha1);
    } else {
      EXPECT_EQ(got[i].sha1, test::digest_of_hex<20>(expected[i].sha1));
    }
    if (expected[i].sha256.empty()) {
      EXPECT_FALSE(got[i].sha256);
    } else {
      EXPECT_EQ(got[i].sha256, test::digest_of_hex<32>(expected[i].sha256));
    }
  }
}

// Reads a document that should be accepted. A refusal is recorded with its message and an empty
// list comes back. For a case that expects no entries, that recorded failure is all that tells a
// refusal from a good read.
std::vector<ListedFile> read_ok(std::string_view text) {
  auto read = read_dat(test::text_bytes(text), "'x.dat'");
  if (const auto* error = std::get_if<SourceError>(&read)) {
    // ADD_FAILURE does not leave the function, so it can be used where a value must be returned;
    // the ASSERT macros cannot.
    ADD_FAILURE() << error->message;
    return {};
  }
  // The variant is not const, so that the list can be moved out of it instead of copied.
  return std::get<std::vector<ListedFile>>(std::move(read));
}

// Each file of the fixture holds "the bytes of NAME\n"; its CRC-32 and
// MD5 are worked out again here, its SHA-1 and SHA-256 are Python's.
std::vector<uint8_t> content_of(const std::string& name) {
  // The size is the name's bytes plus 14, thirteen before it and the line end after it:
  // prg/main.bin, of 12 bytes, gives 26. Letters beyond ASCII count by their UTF-8 bytes, not as
  // one each.
  return test::bytes_of("the bytes of " + name + "\n");
}

// Checks a DAT from disk against values gained without the reader: the size, CRC-32 and MD5 are
// worked out from each expected name, and the SHA digests are written out in the table.
TEST(ReadDat, AFixtureInTheShapeOfPublishedDats) {
  const auto text =
      test::file_bytes(std::string(PAIRMEND_SOURCE_DIR) + "/tests/data/lists/example.dat");
  ASSERT_TRUE(looks_like_xml(text));
  auto read = read_dat(text, "'example.dat'");
  // The message takes the error out with std::get, which would throw on a list; it is evaluated
  // only when the assertion fails, and then the variant holds the error. Stopping here also keeps
  // the next std::get from throwing.
  ASSERT_TRUE(std::holds_alternative<std::vector<ListedFile>>(read))
      << std::get<SourceError>(read).message;
  // This refers into the variant, which therefore has to stay unchanged to the end of the test.
  const auto& entries = std::get<std::vector<ListedFile>>(read);

  // Flags stand where the value is worked out from the name, and text where it is not. A false
  // flag or an empty text demands that the entry lacks the field; it does not skip the check.
  struct Expected {
    std::string name;  // as the file is named, and its bytes are made
    std::string group;
    // One flag does for both fields because each entry here has both or neither. An entry with
    // just one of them would need the flag split.
    bool has_size_and_crc;
    bool has_md5;
    std::string_view sha1;
    std::string_view sha256 = {};
  };
  // These are the names once references are resolved. '&' and '<' cannot stand bare in an
  // attribute's value, so the DAT has to write them as references, and a reader that left them
  // that way would fail on the group.
  const std::string adventure = "Adventure & Puzzle (Europe) (En,Fr,De)";
  const std::string multi = "Multi Track Game (USA)";
  const std::string cafe = "Caf\xc3\xa9 \"Deluxe\" <Beta>";
  // The rows follow the document's order, as entries are compared by index. The two rows of the
  // last group are the extremes for hashes: the first has all three, the second none, only a size
  // and a CRC-32.
  const Expected expected[] = {
      {adventure + ".gba", adventure, true, true, "4e0cfb739dc8f59ed95de2cc97c88e4e8b999709"},
      {multi + " (Track 01).bin", multi, true, true, "e3c59fd927feaa05086e419fc6499b4250152bc8"},
      {multi + " (Track 02).bin", multi, true, true, "83a840db34b2d451953ab6fd1a46e5314b596b43"},
      {multi + ".cue", multi, true, true, "6613107d5058920090340ae4348093d1ba1486fb"},
      {"prg/main.bin", "arcadegm", true, false, "d60fefdf295ed6832496e7d561313be3637339e1"},
      {"arcadegm.chd", "arcadegm", false, true, "4198e4879a3c7d995ec316bb308c972ce87d4fbd"},
      {"Caf\xc3\xa9 'Deluxe'.nds", cafe, true, true, "f6918ec80301aef5e9a97125595fbc30bf9d924c",
       "a78a24dcbcfa54665d92f0cba2ea585f139146b9f410e7d00a6e356a1763ff79"},
      {"\xe5\x8d\x98\xe8\xaa\x9e.bin", cafe, true, false, {}},
  };
  // This has to end the test on a mismatch, since the loop indexes both lists by the length of
  // one.
  ASSERT_EQ(entries.size(), std::size(expected));
  for (size_t i = 0; i < entries.size(); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.name);
    // Made from the expected name, not from the one that was read, so a misread name fails the
    // name check alone and does not bring wrong sizes and digests along.
    const std::vector<uint8_t> content = content_of(e.name);
    EXPECT_EQ(entries[i].name, e.name);
    EXPECT_EQ(entries[i].group, e.group);
    // Both sides are optionals, so nullopt equals only an absent value; a size of 0 in its place
    // would fail.
    EXPECT_EQ(entries[i].size,
              e.has_size_and_crc ? std::optional<uint64_t>(content.size()) : std::nullopt);
    EXPECT_EQ(entries[i].crc, e.has_size_and_crc
                                  ? std::optional<uint32_t>(test::zlib_crc32(content))
                                  : std::nullopt);
    EXPECT_EQ(entries[i].md5,
              e.has_md5 ? std::optional(test::reference_md5(content)) : std::nullopt);
    EXPECT_EQ(entries[i].sha1, e.sha1.empty() ? std::nullopt : std::optional(test::digest_of_hex<20>(e.sha1)));
    EXPECT_EQ(entries[i].sha256,
              e.sha256.empty() ? std::nullopt : std::optional(test::digest_of_hex<32>(e.sha256)));
  }
}

// Digests of the right lengths, 32, 40 and 64 digits. Cases that are read use them whole. Cases
// that are refused are made from them: the first digit cut off, a space put in its place, or the
// SHA-1 given where a SHA-256 belongs.
constexpr std::string_view MD5 = "d41d8cd98f00b204e9800998ecf8427e";
constexpr std::string_view SHA1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
constexpr std::string_view SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A document of one game of the given roms.
std::string one_game(std::string_view roms, std::string_view game = "name=\"g\"") {
  return "<datafile><game " + std::string(game) + ">" + std::string(roms) + "</game></datafile>";
}

// Each case gives the complete list for its document, so an entry too many fails as much as one
// missing. That is how elements to be passed over are tested. Among the misplaced roms, x has no
// game around it, y is a child of part and w of another rom; z, directly in the game, is the one
// entry.
TEST(ReadDat, WhatItReads) {
  struct Case {
    const char* why;
    std::string text;
    std::vector<Entry> expected;
  };
  // The same attributes are given to a rom and to a disk. The rom yields all its fields; the disk
  // yields these three hashes, while the size and crc beside them are expected to be absent.
  const std::string all_hashes = "md5=\"" + std::string(MD5) + "\" sha1=\"" + std::string(SHA1) +
                                 "\" sha256=\"" + std::string(SHA256) + "\"";
  // White space in values is the least obvious case. A tab, a line feed and the pair CR LF each
  // become one space, so c and d are one space apart, not two. A character reference to a tab, LF
  // or CR gives that character itself, so the expected name ends in a CR. Short CRC-32 values are
  // padded on the left: abc is 0x00000ABC.
  const Case cases[] = {
      {"a rom with every field",
       one_game("<rom name=\"a.bin\" size=\"0\" crc=\"00000000\" " + all_hashes + "/>"),
       {{"a.bin", "g", 0u, 0u, MD5, SHA1, SHA256}}},
      {"upper-case hashes",
       one_game("<rom name=\"a\" crc=\"ABCDEF01\" md5=\"D41D8CD98F00B204E9800998ECF8427E\"/>"),
       {{"a", "g", {}, 0xABCDEF01u, MD5}}},
      {"a CRC-32 without its leading zeros",
       one_game("<rom name=\"a\" crc=\"abc\"/><rom name=\"b\" crc=\"0\"/>"),
       {{"a", "g", {}, 0xABCu}, {"b", "g", {}, 0u}}},
      {"the largest size, and leading zeros",
       one_game("<rom name=\"a\" size=\"18446744073709551615\"/><rom name=\"b\" size=\"007\"/>"),
       {{"a", "g", 18446744073709551615u}, {"b", "g", 7u}}},
      {"a rom with a name alone", one_game("<rom name=\"a\"></rom>"), {{"a", "g"}}},
      {"a disk: its hashes, never a CRC-32 or a size",
       one_game("<disk name=\"d.chd\" size=\"5\" crc=\"12345678\" " + all_hashes + "/>"),
       {{"d.chd", "g", {}, {}, MD5, SHA1, SHA256}}},
      {"machines, as MAME writes them",
       "<mame><machine name=\"m\"><rom name=\"r\" size=\"1\"/></machine></mame>",
       {{"r", "m", 1u}}},
      {"games and machines in the document's order",
       "<datafile><game name=\"b\"><rom name=\"x\"/></game><machine name=\"a\"><rom name=\"y\"/>"
       "<disk name=\"z\"/></machine><game name=\"c\"><rom name=\"x\"/></game></datafile>",
       {{"x", "b"}, {"y", "a"}, {"z", "a"}, {"x", "c"}}},
      {"backslashes in a rom's name separate folders; a game's name stands",
       one_game("<rom name=\"disc\\data\\a.bin\"/>", "name=\"g\\h\""),
       {{"disc/data/a.bin", "g\\h"}}},
      {"entities and character references",
       one_game("<rom name=\"&lt;&gt;&amp;&apos;&quot; &#65;&#x42;&#xe9;&#x1F600;\"/>",
                "name=\"Tom &amp; Jerry\""),
       {{"<>&'\" AB\xc3\xa9\xf0\x9f\x98\x80", "Tom & Jerry"}}},
      {"white space in a value turns to spaces, references to it stand",
       one_game("<rom name=\"a\tb\nc\r\nd&#9;e&#10;f&#13;\"/>"),
       {{"a b c d\te\nf\r", "g"}}},
      {"single quotes, and a quote of the other kind within",
       one_game("<rom name='a\"b' size = '3' />", "name='it\"s'"),
       {{"a\"b", "it\"s", 3u}}},
      {"other elements and attributes are passed over",
       "<datafile><header><name>x</name><clrmamepro forcenodump=\"required\"/></header>"
       "<game name=\"g\" cloneof=\"h\"><description>d</description><release name=\"r\" "
       "region=\"EUR\"/>"
       "<sample name=\"s\"/><rom name=\"a\" status=\"verified\" serial=\"X-1\"/></game></datafile>",
       {{"a", "g"}}},
      {"roms outside a game or deeper in one are no entries",
       "<softwarelist><rom name=\"x\"/><game name=\"g\"><part><rom name=\"y\"/></part>"
       "<rom name=\"z\"><rom name=\"w\"/></rom></game></softwarelist>",
       {{"z", "g"}}},
      {"the same name in two games",
       "<d><game name=\"a\"><rom name=\"x\"/></game><game name=\"a\"><rom name=\"x\"/></game></d>",
       {{"x", "a"}, {"x", "a"}}},
      {"CDATA, comments and processing instructions in content are no elements",
       one_game("<![CDATA[<rom name=\"x\"/>]]><!-- <rom name=\"y\"/> --><?pi <rom "
                "name=\"z\"/>?><rom name=\"a\"/>"),
       {{"a", "g"}}},
      {"the prolog and epilog of a real DAT",
       "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\r\n"
       "<!-- made by hand --><?xml-stylesheet href=\"s.xsl\"?>\r\n"
       "<!DOCTYPE datafile PUBLIC \"-//Logiqx//DTD ROM Management Datafile//EN\" "
       "\"http://www.logiqx.com/Dats/datafile.dtd\">\r\n" +
           one_game("<rom name=\"a\"/>") + "\r\n<!-- end -->\r\n<?done?>\r\n",
       {{"a", "g"}}},
      {"a declaration in single quotes, lower-case encoding, a SYSTEM DOCTYPE",
       "<?xml version='1.1' encoding='utf-8'?><!DOCTYPE d SYSTEM 'd.dtd'>" +
           one_game("<rom name=\"a\"/>"),
       {{"a", "g"}}},
      {"names of every kind XML allows in ASCII",
       "<_a:b-c.1 x:y='1' _='2' :='3'><game name=\"g\"><rom name=\"a\"/></game></_a:b-c.1>",
       {{"a", "g"}}},
      {"white space in tags",
       "<d\n><game\tname = \"g\"\n><rom\nname='a'\n/></game\n></d >",
       {{"a", "g"}}},
      {"text of every kind in content",
       one_game("text ]] > &amp; \xc3\xa9 <rom name=\"a\"/> more text"),
       {{"a", "g"}}},
      {"a document without entries", "<datafile/>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Nothing here ends the loop: read_ok records a refusal and returns, and a wrong count ends
    // only expect_entries, so one bad case does not hide the rest.
    expect_entries(read_ok(c.text), c.expected);
  }
}

// This also shows that a game counts at any depth: here it stands inside 100000 open elements,
// while the table above puts it right below the root.
TEST(ReadDat, NestingDeeperThanAnyStack) {
  // A hundred thousand open elements, read without a call per level.
  const size_t depth = 100000;
  // The text grows to about 700 KB, 3 bytes to open a level and 4 to close it. Every level is
  // closed, so the document is well-formed and the depth is the one thing out of the ordinary.
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "<x>";
  text += "<game name=\"g\"><rom name=\"a\"/></game>";
  for (size_t i = 0; i < depth; ++i) text += "</x>";
  expect_entries(read_ok(text), {{"a", "g"}});
}

// The messages are of three kinds, one to each part of the table: 'not well-formed' for text the
// reader takes to break XML's rules, 'not supported' for XML it does not take, and neither phrase
// where the XML is read but an entry cannot be used. A new case belongs in the part that its
// message names.
TEST(ReadDat, WhatItRefuses) {
  struct Case {
    const char* why;
    // A std::string, so that a document can hold NUL bytes. The two cases that do so pass their
    // lengths, 10 and 8, because a string made from the bare literal would end at the first NUL;
    // the UTF-16 case would shrink to three bytes.
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      // Not well-formed.
      {"an empty document", "", "'x.dat', line 1: not well-formed: no root element"},
      {"white space and comments alone", "\n<!-- x -->\n",
       "'x.dat', line 3: not well-formed: no root element"},
      {"text before the root", "\nhello<d/>",
       "'x.dat', line 2: not well-formed: text before the root element"},
      {"text after the root", "<d/>\n\nx",
       "'x.dat', line 3: not well-formed: more than white space, comments and processing "
       "instructions after the root element"},
      {"two roots", "<d/><e/>",
       "'x.dat', line 1: not well-formed: more than white space, comments and processing "
       "instructions after the root element"},
      {"an unclosed element", "<d>\n<game name=\"g\">\n",
       "'x.dat', line 3: not well-formed: <game> is not closed"},
      {"a mismatched end tag", "<d>\n<e></d>", "'x.dat', line 2: not well-formed: </d> closes <e>"},
      {"an end tag without its '>'", "<d></d",
       "'x.dat', line 1: not well-formed: expected '>' to end </d"},
      {"space before an end tag's name", "<d></ d>",
       "'x.dat', line 1: not well-formed: expected an element's name after '</'"},
      {"space before an element's name", "< d/>",
       "'x.dat', line 1: not well-formed: expected an element's name"},
      {"a name that starts with a digit", "<d><1/></d>",
       "'x.dat', line 1: not well-formed: expected an element's name"},
      {"an attribute twice", "<d>\n<game name=\"a\" x='1' name=\"b\"/></d>",
       "'x.dat', line 2: not well-formed: the attribute name twice in one tag"},
      {"an attribute without quotes", "<d a=1/>",
       "'x.dat', line 1: not well-formed: an attribute's value not in quotes"},
      {"an attribute without a value", "<d a/>", "'x.dat', line 1: not well-formed: expected '='"},
      {"attributes without space between", "<d a='1'b='2'/>",
       "'x.dat', line 1: not well-formed: expected white space, '>' or '/>' in a tag"},
      {"'<' in an attribute's value", "<d a='<'/>",
       "'x.dat', line 1: not well-formed: '<' in an attribute's value"},
      {"a bare '&' in an attribute's value", "<d a='&'/>",
       "'x.dat', line 1: not well-formed: expected an entity's name after '&'"},
      {"an entity without its ';'", "<d>&amp </d>",
       "'x.dat', line 1: not well-formed: an entity reference without its ';'"},
      {"an entity XML does not define", "<d>\n&nbsp;</d>",
       "'x.dat', line 2: not well-formed: the entity &nbsp; is none of XML's five"},
      {"entities are named in their case", "<d a='&AMP;'/>",
       "'x.dat', line 1: not well-formed: the entity &AMP; is none of XML's five"},
      {"an undefined entity where the DTD is internal only", "<!DOCTYPE d><d>&x;</d>",
       "'x.dat', line 1: not well-formed: the entity &x; is none of XML's five"},
      {"an undefined entity in a standalone document",
       "<?xml version='1.0' standalone='yes'?><!DOCTYPE d SYSTEM 'd.dtd'><d a='&x;'/>",
       "'x.dat', line 1: not well-formed: the entity &x; is none of XML's five"},
      {"a reference to NUL", "<d>&#0;</d>",
       "'x.dat', line 1: not well-formed: a reference to a character that XML does not allow"},
      {"a reference to a control character", "<d a='&#x1B;'/>",
       "'x.dat', line 1: not well-formed: a reference to a character that XML does not allow"},
      {"a reference to a surrogate", "<d>&#xD800;</d>",
       "'x.dat', line 1: not well-formed: a reference to a character that XML does not allow"},
      {"a reference to U+FFFE", "<d>&#65534;</d>",
       "'x.dat', line 1: not well-formed: a reference to a character that XML does not allow"},
      {"a reference past Unicode", "<d>&#x110000;</d>",
       "'x.dat', line 1: not well-formed: a reference to a character that XML does not allow"},
      {"a reference that overflows", "<d>&#99999999999999999999;</d>",
       "'x.dat', line 1: not well-formed: a reference to a character that XML does not allow"},
      {"a reference without digits", "<d>&#x;</d>",
       "'x.dat', line 1: not well-formed: a character reference that is not &#N; or &#xH;"},
      {"a reference with an upper-case X", "<d>&#X41;</d>",
       "'x.dat', line 1: not well-formed: a character reference that is not &#N; or &#xH;"},
      {"']]>' in text", "<d>\n a ]]> b</d>", "'x.dat', line 2: not well-formed: ']]>' in text"},
      {"'--' in a comment", "<d><!-- a -- b --></d>",
       "'x.dat', line 1: not well-formed: '--' within a comment"},
      {"a comment ending in '--->'", "<d><!-- a ---></d>",
       "'x.dat', line 1: not well-formed: '--' within a comment"},
      {"an unclosed comment", "<d><!-- a </d>",
       "'x.dat', line 1: not well-formed: a comment without its '-->'"},
      {"an unclosed CDATA section", "<d><![CDATA[ a </d>",
       "'x.dat', line 1: not well-formed: a CDATA section without its ']]>'"},
      {"CDATA outside the root", "<![CDATA[x]]><d/>",
       "'x.dat', line 1: not well-formed: markup other than a comment or DOCTYPE before the root "
       "element"},
      {"CDATA in lower case", "<d><![cdata[x]]></d>",
       "'x.dat', line 1: not well-formed: markup other than a comment or CDATA after '<!' in an "
       "element"},
      {"a DOCTYPE within the root", "<d><!DOCTYPE d></d>",
       "'x.dat', line 1: not well-formed: markup other than a comment or CDATA after '<!' in an "
       "element"},
      {"a DOCTYPE after the root", "<d/><!DOCTYPE d>",
       "'x.dat', line 1: not well-formed: more than white space, comments and processing "
       "instructions after the root element"},
      {"two DOCTYPEs", "<!DOCTYPE d>\n<!DOCTYPE d><d/>",
       "'x.dat', line 2: not well-formed: a second DOCTYPE"},
      {"a DOCTYPE in lower case", "<!doctype d><d/>",
       "'x.dat', line 1: not well-formed: markup other than a comment or DOCTYPE before the root "
       "element"},
      {"a DOCTYPE without a name", "<!DOCTYPE><d/>",
       "'x.dat', line 1: not well-formed: expected white space after <!DOCTYPE"},
      {"a PUBLIC identifier without its system identifier", "<!DOCTYPE d PUBLIC 'p'><d/>",
       "'x.dat', line 1: not well-formed: expected white space before the system identifier"},
      {"a tab in a public identifier", "<!DOCTYPE d PUBLIC 'a\tb' 's'><d/>",
       "'x.dat', line 1: not well-formed: a character that no public identifier holds"},
      {"a system keyword in lower case", "<!DOCTYPE d system 's'><d/>",
       "'x.dat', line 1: not well-formed: expected '>' to end the DOCTYPE"},
      {"literals without space between", "<!DOCTYPE d PUBLIC 'p''s'><d/>",
       "'x.dat', line 1: not well-formed: expected white space before the system identifier"},
      {"a declaration past the start", " <?xml version='1.0'?><d/>",
       "'x.dat', line 1: not well-formed: an XML declaration (or a processing instruction named "
       "xml) past the document's start"},
      {"a processing instruction named XML", "<d><?XmL x?></d>",
       "'x.dat', line 1: not well-formed: an XML declaration (or a processing instruction named "
       "xml) past the document's start"},
      {"a declaration without a version", "<?xml encoding='UTF-8'?><d/>",
       "'x.dat', line 1: not well-formed: the XML declaration has no version"},
      {"a declaration's parts without space between", "<?xml version='1.0'encoding='UTF-8'?><d/>",
       "'x.dat', line 1: not well-formed: the XML declaration does not end with '?>'"},
      {"a declaration's parts out of order",
       "<?xml version='1.0' standalone='yes' encoding='UTF-8'?><d/>",
       "'x.dat', line 1: not well-formed: the XML declaration does not end with '?>'"},
      {"standalone in upper case", "<?xml version='1.0' standalone='YES'?><d/>",
       "'x.dat', line 1: not well-formed: standalone is neither 'yes' nor 'no'"},
      {"an encoding that is no name", "<?xml version='1.0' encoding='8bit'?><d/>",
       "'x.dat', line 1: not well-formed: the encoding '8bit' is no encoding name"},
      {"a processing instruction's target run into its text", "<d><?x?y?></d>",
       "'x.dat', line 1: not well-formed: expected white space or '?>' after the target"},
      {"an unclosed processing instruction", "<d><?x y</d>",
       "'x.dat', line 1: not well-formed: a processing instruction without its '?>'"},
      {"a byte that is no UTF-8", "<d>\n\n\xff</d>",
       "'x.dat', line 3: not well-formed: a byte that is no UTF-8 (only UTF-8 is read)"},
      {"an overlong UTF-8 form", "<d>\xc0\xaf</d>",
       "'x.dat', line 1: not well-formed: a byte that is no UTF-8 (only UTF-8 is read)"},
      {"an encoded surrogate", "<d>\xed\xa0\x80</d>",
       "'x.dat', line 1: not well-formed: a byte that is no UTF-8 (only UTF-8 is read)"},
      {"UTF-16", std::string("\xff\xfe<\0d\0/\0>\0", 10),
       "'x.dat', line 1: not well-formed: a byte that is no UTF-8 (only UTF-8 is read)"},
      {"a control character", "<d>\x01</d>",
       "'x.dat', line 1: not well-formed: a character that XML does not allow (\\x01)"},
      {"a NUL byte", std::string("<d>\0</d>", 8),
       "'x.dat', line 1: not well-formed: a character that XML does not allow (\\x00)"},
      {"U+FFFF", "<d>\xef\xbf\xbf</d>",
       "'x.dat', line 1: not well-formed: a character that XML does not allow (\xef\xbf\xbf)"},
      {"a CR counts as a line end", "<d>\r\r\n\r&x;</d>",
       "'x.dat', line 4: not well-formed: the entity &x; is none of XML's five"},

      // Beyond what this reader takes.
      {"an internal subset", "<!DOCTYPE d [<!ENTITY x 'y'>]><d>&x;</d>",
       "'x.dat', line 1: not supported: a DOCTYPE with an internal subset"},
      {"an internal subset after an external identifier", "<!DOCTYPE d SYSTEM 'd.dtd' []><d/>",
       "'x.dat', line 1: not supported: a DOCTYPE with an internal subset"},
      {"an entity an external DTD may define", "<!DOCTYPE d SYSTEM 'd.dtd'>\n<d>&eacute;</d>",
       "'x.dat', line 2: not supported: the entity &eacute; is none of XML's five (no DTD is "
       "read)"},
      {"a declared encoding other than UTF-8", "<?xml version='1.0' encoding='ISO-8859-1'?><d/>",
       "'x.dat', line 1: not supported: the encoding 'ISO-8859-1' (only UTF-8 is read)"},
      {"another XML version", "<?xml version='2.0'?><d/>",
       "'x.dat', line 1: not supported: XML version '2.0' (only 1.x is read)"},
      {"an empty XML version", "<?xml version=''?><d/>",
       "'x.dat', line 1: not supported: XML version '' (only 1.x is read)"},
      {"an element named beyond ASCII", "<d><caf\xc3\xa9/></d>",
       "'x.dat', line 1: not supported: names beyond ASCII (here in an element's name)"},
      {"an attribute named beyond ASCII", "<d \xc3\xa9t\xc3\xa9='1'/>",
       "'x.dat', line 1: not supported: names beyond ASCII (here in an attribute's name)"},

      // Well-formed, but no catalogue.
      {"a rom without a name", "<d><game name=\"g\">\n<rom size=\"1\"/></game></d>",
       "'x.dat', line 2: a <rom> without a name in <game> 'g'"},
      {"a disk with an empty name", "<d><machine name=\"m\"><disk name=\"\"/></machine></d>",
       "'x.dat', line 1: a <disk> without a name in <machine> 'm'"},
      {"a game without a name", "<d><game>\n<rom name=\"a\"/></game></d>",
       "'x.dat', line 2: a <rom> in a <game> without a name"},
      {"a machine with an empty name", "<d><machine name=''><rom name=\"a\"/></machine></d>",
       "'x.dat', line 1: a <rom> in a <machine> without a name"},
      {"a size that is no number", one_game("<rom name=\"a\" size=\"1k\"/>"),
       "'x.dat', line 1: the size '1k' of <rom> 'a' is no number of bytes"},
      {"an empty size", one_game("<rom name=\"a\" size=\"\"/>"),
       "'x.dat', line 1: the size '' of <rom> 'a' is no number of bytes"},
      {"a negative size", one_game("<rom name=\"a\" size=\"-1\"/>"),
       "'x.dat', line 1: the size '-1' of <rom> 'a' is no number of bytes"},
      {"a size past 64 bits", one_game("<rom name=\"a\" size=\"18446744073709551616\"/>"),
       "'x.dat', line 1: the size '18446744073709551616' of <rom> 'a' is no number of bytes"},
      {"a CRC-32 of nine digits", one_game("<rom name=\"a\" crc=\"123456789\"/>"),
       "'x.dat', line 1: the crc '123456789' of <rom> 'a' is not 1 to 8 hexadecimal digits"},
      {"an empty CRC-32", one_game("<rom name=\"a\" crc=\"\"/>"),
       "'x.dat', line 1: the crc '' of <rom> 'a' is not 1 to 8 hexadecimal digits"},
      {"a CRC-32 with a prefix", one_game("<rom name=\"a\" crc=\"0x1234\"/>"),
       "'x.dat', line 1: the crc '0x1234' of <rom> 'a' is not 1 to 8 hexadecimal digits"},
      {"an MD5 one digit short",
       one_game("<rom name=\"a\" md5=\"" + std::string(MD5.substr(1)) + "\"/>"),
       "'x.dat', line 1: the md5 '" + std::string(MD5.substr(1)) +
           "' of <rom> 'a' is not 32 hexadecimal digits"},
      {"a SHA-1 with a space",
       one_game("<disk name=\"a\" sha1=\" " + std::string(SHA1.substr(1)) + "\"/>"),
       "'x.dat', line 1: the sha1 ' " + std::string(SHA1.substr(1)) +
           "' of <disk> 'a' is not 40 hexadecimal digits"},
      {"a SHA-256 that is a SHA-1",
       one_game("<rom name=\"a\" sha256=\"" + std::string(SHA1) + "\"/>"),
       "'x.dat', line 1: the sha256 '" + std::string(SHA1) +
           "' of <rom> 'a' is not 64 hexadecimal digits"},
      {"the same rom twice in a game",
       one_game("<rom name=\"a\"/>\n<rom name=\"b\"/>\n<rom name=\"a\"/>"),
       "'x.dat', line 3: <game> 'g' lists 'a' twice"},
      {"the same name in two spellings", one_game("<rom name=\"d/a\"/><disk name=\"d\\a\"/>"),
       "'x.dat', line 1: <game> 'g' lists 'd/a' twice"},
      {"a name is shown escaped",
       one_game("<rom name=\"a&#x9;&#x202E;\"/><rom name=\"a&#9;&#8238;\"/>"),
       "'x.dat', line 1: <game> 'g' lists 'a\\t\\u{202e}' twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto read = read_dat(test::text_bytes(c.text), "'x.dat'");
    // Null when the document was read after all. It points into the variant, so it is good for
    // this pass of the loop only.
    const auto* error = std::get_if<SourceError>(&read);
    // This is fatal because the next line dereferences the pointer. In a test body that ends the
    // whole test, so the cases after a document read by mistake are not run; a wrong message, by
    // contrast, lets the loop go on.
    ASSERT_NE(error, nullptr) << "read, though it should fail";
    EXPECT_EQ(error->message, c.message);
  }
}

// The function tells kinds of file apart by how they start and does not judge the XML. An unclosed
// element counts as XML here, though read_dat refuses one, so a true answer does not promise that
// the document can be read.
TEST(LooksLikeXml, Table) {
  struct Case {
    std::string text;
    bool expected;
    const char* why;
  };
  // Taken together, the cases put the decision on what follows at most one byte order mark and
  // then any white space: '<' means XML, and other text or the end of the input does not. With two
  // marks, the second stands where '<' should be, so the answer is false.
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><datafile/>", true, "a declaration"},
      {"<datafile/>", true, "a root alone"},
      {"\xef\xbb\xbf<?xml", true, "after a byte order mark"},
      {"\r\n \t\n<!-- x -->", true, "after white space"},
      {"\xef\xbb\xbf \n<d>", true, "after both"},
      {"d41d8cd98f00b204e9800998ecf8427e  a.bin\n", false, "an md5sum list"},
      {"; cksfv\na.bin 12345678\n", false, "an SFV"},
      {"", false, "nothing"},
      {"\xef\xbb\xbf", false, "a byte order mark alone"},
      {"  \n", false, "white space alone"},
      {"\xef\xbb\xbf\xef\xbb\xbf<d/>", false, "a second byte order mark is no white space"},
  };
  // The reason is shown with a failure because several texts differ only in marks and white space,
  // which are hard to tell apart in print.
  for (const Case& c : cases) EXPECT_EQ(looks_like_xml(test::text_bytes(c.text)), c.expected) << c.why;
}

}  // namespace
}  // namespace pairmend
