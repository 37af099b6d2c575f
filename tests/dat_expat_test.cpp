// The DAT reader against libexpat in the test build, by the comparison
// that fuzz_dat makes (fuzz/expat_dat.h): on every seed of fuzz_dat, and
// on documents at the edges where the two could part (Linux only: expat
// is a Debian package here, and no part of the program).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "expat_dat.h"
#include "support/files.h"
#include "support/hex_text.h"

namespace pairmend {
namespace {

// No expected verdicts are kept here: the test asks only whether the two readers part over the
// same bytes, so a new seed is covered as soon as it lies in the directory, whether or not it is
// good XML.
TEST(DatAgainstExpat, TheFuzzSeeds) {
  const std::filesystem::path seeds =
      std::filesystem::path(PAIRMEND_SOURCE_DIR) / "fuzz/corpus/fuzz_dat";
  size_t count = 0;
  for (const auto& seed : std::filesystem::directory_iterator(seeds)) {
    const std::vector<uint8_t> text = test::file_bytes(seed.path().string());
    // Null means that the two readers agree; otherwise the text says what they disagree about.
    const char* what = fuzzref::dat_disagreement(text);
    // The message is put together only when the check fails, so what is not null there. The path
    // is named because a directory is walked in no fixed order.
    EXPECT_EQ(what, nullptr) << seed.path() << ": " << what;
    ++count;
  }
  // An empty directory would pass the loop without one comparison; this floor makes that a
  // failure. A missing directory already throws where the iterator is made.
  EXPECT_GE(count, 10u);
}

TEST(DatAgainstExpat, DocumentsAtTheEdges) {
  // Well-formed and malformed documents stand side by side without a mark, since agreement is all
  // that is checked: both readers may refuse a document and the case passes. What a document
  // should give, and with which message, belongs in the tables of dat_file_test.cpp.
  const std::string documents[] = {
      "<d/>",
      "<?xml version='1.0'?><d/>",
      "<?xml version='1.0' ?><d/>",
      "<?xml\tversion = \"1.0\"\nencoding = 'Utf-8' standalone='no'?><d/>",
      "<?xml version='1.0'encoding='UTF-8'?><d/>",
      "<?xml version='1.0' encoding=''?><d/>",
      "<?xml version='1.0' encoding='u_x.y-z'?><d/>",
      "<?xml version='1.0' encoding='_x'?><d/>",
      "<?xml version='1.0' standalone='YES'?><d/>",
      "<?xml version='1.0' foo='x'?><d/>",
      "<?xml?><d/>",
      "<?xml-stylesheet?><d/>",
      "<?xmlfoo bar?><d/>",
      " <?xml version='1.0'?><d/>",
      "\xef\xbb\xbf<?xml version='1.0'?><d/>",
      "\xef\xbb\xbf\xef\xbb\xbf<d/>",
      "<?x?y?><d/>",
      "<d><?XmL x?></d>",
      "<d>&#x0000041;&#65&#X41;</d>",
      "<d>&#65;&#x10FFFF;&#xFFFD;&#xE000;</d>",
      "<d>&#xFFFF;</d>",
      "<d>\xef\xbf\xbe</d>",
      "<d>\xef\xb7\x90\x7f\xc2\x80</d>",
      "<d>]]</d>",
      "<d>]]></d>",
      "<d a=']]>'/>",
      "<d><!----></d>",
      "<d><!---></d>",
      "<d><!-- - --></d>",
      "<d/ >",
      "<d></d >",
      "<d></d\n>",
      "<:d a:='1' :='2'/>",
      "<-d/>",
      "<d.-9/>",
      "<d a='1' b='1' a='2'/>",
      "<d a\n=\n'1'\n/>",
      "<!DOCTYPE d SYSTEM'x'><d/>",
      "<!DOCTYPE d PUBLIC \"p'\" 's'><d/>",
      "<!DOCTYPE d PUBLIC '' ''><d/>",
      "<!DOCTYPE d PUBLIC 'a\nb' 'x'><d/>",
      "<!DOCTYPE d SYSTEM 'x#y'><d/>",
      "<!DOCTYPE e><d/>",
      "<!DOCTYPE d SYSTEM 'x'><d>&e;</d>",
      "<!DOCTYPE d SYSTEM 'x'><d a='&e;'/>",
      "<?xml version='1.0' standalone='yes'?><!DOCTYPE d SYSTEM 'x'><d a='&e;'/>",
      "<!DOCTYPE d><d>&e;</d>",
      "<d>&amp</d>",
      "<d>\r\n\r</d>",
      "<d a='\r\n\t&#13;'/>",
      "<caf\xc3\xa9/>",
      "<d\xc2\xb7/>",
      "<d\xf0\x90\x80\x80/>",
      "<d>\xf0\x90\x80\x80</d>",
      "<d a='\xc3\xa9'/>",
      "<datafile><game name='g'><rom name='a' size='+1'/></game></datafile>",
      "<datafile><game name='g'><rom name='a' size=' 1'/></game></datafile>",
      "<datafile><game name='g'><rom name='a' crc='-1'/></game></datafile>",
      "<datafile><game name='g'><rom name='a' crc='+1'/></game></datafile>",
      "<datafile><game name='g'><rom name='a' md5='+" + std::string(31, '0') +
          "'/></game></datafile>",
      "<datafile><game name=''><rom name='a\\b'/><disk name='a/b'/></game></datafile>",
      "<datafile><game name='g'><rom name='a'/></game><game name='g'><rom "
      "name='a'/></game></datafile>",
  };
  // A disagreement does not end the loop, so one run shows every document on which the readers
  // part.
  for (const std::string& doc : documents) {
    const char* what = fuzzref::dat_disagreement(test::text_bytes(doc));
    EXPECT_EQ(what, nullptr) << doc << ": " << what;
  }
}

}  // namespace
}  // namespace pairmend
