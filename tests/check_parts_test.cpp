// pairmend-check's parts that need no checksum file: its command line,
// where it looks for a listed file, the slice check against a whole MD5
// and CRC-32 of each slice by the references, and its lines and JSON.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "check/check_options.h"
#include "check/file_report.h"
#include "check/locate.h"
#include "check/slice_check.h"
#include "support/files.h"
#include "support/reference.h"

namespace pairmend {
namespace {

// Runs option parsing, file lookup, slice checking and report writing apart from one another, each
// on input built in the test. os_args turns literals into native strings by way of path_under with
// an empty folder, and parse_check_options answers with either CheckOptions or a CheckStop. The
// lookup test writes real files, fills a Catalogue by hand and reads back one Located per entry.
// For slices, reference_file builds the expected Par2File, and a SliceCheck takes the bytes in
// order through consume before finish gives the verdict. Reports are filled field by field and
// compared with whole strings.
std::vector<OsString> os_args(std::initializer_list<const char*> args) {
  std::vector<OsString> out;
  for (const char* a : args) out.push_back(path_under({}, a));
  return out;
}

TEST(CheckOptions, OperandsAndOptions) {
  struct Case {
    // Kept as a list inside the table: the literals' backing arrays live as long as cases itself,
    // but a Case copied out of the table would not extend them.
    std::initializer_list<const char*> args;
    size_t sources;
    size_t places;
    double budget;
    bool json;
  };
  // Each row gives the arguments, then the expected count of sources, count of places, budget and
  // json flag. Rows without a budget option expect 30. In the last row "--" ends the options, so
  // "--json" counts as the one source and the flag stays false.
  const Case cases[] = {
      {{"set.par2"}, 1, 0, 30, false},
      {{"set.par2", "a.bin", "dumps"}, 1, 2, 30, false},
      // An md5sum list and an SFV named together are two sources.
      {{"x.md5", "x.SFV", "a.bin"}, 2, 1, 30, false},
      // A second operand that is a list is a FILE after any other source.
      {{"games.dat", "x.md5"}, 1, 1, 30, false},
      {{"--json", "--budget", "2.5", "games.dat"}, 1, 0, 2.5, true},
      {{"--budget=600", "--", "--json"}, 1, 0, 600, false},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_check_options(os_args(c.args), "1");
    const auto* options = std::get_if<CheckOptions>(&parsed);
    // The first argument labels a failure, so every row here needs at least one.
    ASSERT_TRUE(options) << *c.args.begin();
    EXPECT_EQ(options->sources.size(), c.sources) << *c.args.begin();
    EXPECT_EQ(options->places.size(), c.places) << *c.args.begin();
    // Exact comparison of doubles works because 30, 2.5 and 600 have exact binary forms; a budget
    // such as 0.1 would need more care.
    EXPECT_EQ(options->budget, c.budget) << *c.args.begin();
    EXPECT_EQ(options->json, c.json) << *c.args.begin();
  }
  const auto devices = parse_check_options(os_args({"--devices"}), "1");
  ASSERT_TRUE(std::holds_alternative<CheckOptions>(devices));
  EXPECT_TRUE(std::get<CheckOptions>(devices).list_devices);
  // A row each for no arguments, an operand beside --devices, a zero, unreadable and absent
  // budget, an unknown option, device 0 and an empty output name. The last arguments are otherwise
  // valid, so the refusal comes from the one thing wrong.
  const std::initializer_list<const char*> wrong[] = {
      {}, {"--devices", "a.dat"}, {"--budget", "0", "a.dat"}, {"--budget", "x", "a.dat"}, {"--budget"},
      {"--frobnicate", "a.dat"}, {"--device", "0", "a.dat"}, {"-o", "", "a.dat"}};
  for (const auto& args : wrong) {
    const auto parsed = parse_check_options(os_args(args), "1");
    const auto* stop = std::get_if<CheckStop>(&parsed);
    // No label is streamed here, because the first row is empty and has no first argument to
    // print.
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 64);
  }
}

TEST(Locate, NamesThatStayInTheFolder) {
  // What counts is a whole path component: "a..b" passes, while ".." between separators does not.
  // Empty components are refused too, whether from "disc//a", a trailing slash or an empty name,
  // and so is a drive prefix with or without a slash after it.
  const std::pair<const char*, bool> cases[] = {
      {"a.bin", true},          {"disc/track 01.bin", true}, {"a..b", true},
      {"../a.bin", false},      {"disc/../../a", false},    {"/etc/passwd", false},
      {"C:/x.bin", false},      {"c:x.bin", false},          {"disc//a", false},
      {"", false},              {"..", false},               {"a/", false},
  };
  for (const auto& [name, stays] : cases) EXPECT_EQ(stays_in_folder(name), stays) << name;
}

void write_file(const std::string& path, size_t size) {
  // The stream is a temporary, closed at the end of this statement, so the full size is on disk
  // before the lookup reads it.
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(Locate, ByNameByFolderBySizeAndNeverOutside) {
  const std::string root = test::new_folder("check_locate");
  const std::string source = root + "/source";
  const std::string given = root + "/given";
  test::new_folder("check_locate/source/Game A");
  test::new_folder("check_locate/given");
  // Sizes are part of the test: 10 to 15 each belong to one file, except 14, shared by the twins
  // so that a match by size is ambiguous. A new file with one of these sizes would change what the
  // entries below find.
  write_file(source + "/here.bin", 10);
  write_file(source + "/Game A/track.bin", 11);
  write_file(given + "/by name.bin", 12);
  write_file(given + "/renamed.bin", 13);
  write_file(given + "/twin1.bin", 14);
  write_file(given + "/twin2.bin", 14);
  write_file(given + "/outside.bin", 15);
  write_file(source + "/Game B.zip", 1);

  Catalogue catalogue;
  catalogue.folder = path_under({}, source);
  // Leaves all hashes unset, so name, group and size are what the lookup has to go on.
  const auto entry = [](std::string name, std::string group, uint64_t size) {
    ListedFile f;
    f.name = std::move(name);
    f.group = std::move(group);
    f.size = size;
    return f;
  };
  // The expectations below use positions in this list, so add new entries at the end. "by
  // name.bin" is listed with size 99 though its file has 12 bytes: the name decides there.
  // "dump.bin" has no file of its name and is found as the only one of 13 bytes.
  catalogue.files = {entry("here.bin", "", 10),       entry("track.bin", "Game A", 11),
                     entry("by name.bin", "", 99),     entry("dump.bin", "", 13),
                     entry("twin.bin", "", 14),        entry("../outside.bin", "", 15),
                     entry("../outside.bin", "", 15),  entry("rom.bin", "Game B", 16)};
  // The folder given, and the file outside given by itself.
  const std::vector<OsString> places = {path_under({}, given), path_under({}, given + "/outside.bin")};
  const std::vector<Located> found = locate_files(catalogue, places);
  // Must stop the test on a mismatch, since the results are indexed in step with the entries from
  // here on.
  ASSERT_EQ(found.size(), catalogue.files.size());
  // Compared with '/' for every separator: Windows's paths have both.
  const auto slashes = [](std::string path) {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    return path;
  };
  const auto at = [&](size_t i) {
    return found[i].path ? slashes(*to_unicode(*found[i].path)) : std::string("(none)");
  };
  EXPECT_EQ(at(0), slashes(source + "/here.bin"));
  EXPECT_EQ(at(1), slashes(source + "/Game A/track.bin"));
  EXPECT_EQ(at(2), slashes(given + "/by name.bin"));
  EXPECT_EQ(at(3), slashes(given + "/renamed.bin"));  // the one file of its size
  EXPECT_EQ(at(4), "(none)");                // two of its size: neither
  // A name outside the folder: the FILE given by its last name, once.
  EXPECT_EQ(at(5), slashes(given + "/outside.bin"));
  EXPECT_EQ(at(6), "(none)");
  // Entries 5 and 6 are equal, but the given file can serve one of them; the flag is expected on
  // the one left without a file.
  EXPECT_TRUE(found[6].outside);
  EXPECT_FALSE(found[5].outside);
  // "Game B" exists as an archive and not as a folder, so the entry stays unfound and its reason
  // has to name the archive.
  EXPECT_NE(found[7].reason.find("Game B.zip"), std::string::npos) << found[7].reason;

  // Outside names are never looked for in a FOLDER given.
  const std::vector<Located> folder_only = locate_files(catalogue, {places.begin(), 1});
  // The folder does hold outside.bin with the listed 15 bytes, so a lookup by last name or by size
  // that took in outside names would fail here.
  EXPECT_FALSE(folder_only[5].path);
}

// A set's file as the references checksum it: each slice filled with
// zeros to the slice size.
Par2File reference_file(const std::vector<uint8_t>& data, uint64_t slice) {
  Par2File file;
  file.length = data.size();
  for (uint64_t begin = 0; begin < data.size(); begin += slice) {
    // Made anew for each slice so the padding is zero: 1000 bytes in slices of 64 give 16 slices,
    // the last with 40 bytes of data and 24 zeros.
    std::vector<uint8_t> bytes(slice, 0);
    std::copy(data.begin() + static_cast<ptrdiff_t>(begin),
              data.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(data.size(), begin + slice)),
              bytes.begin());
    file.slices.push_back({test::reference_md5(bytes), test::zlib_crc32(bytes)});
  }
  // The whole-file MD5 covers the data without the padding.
  file.md5 = test::reference_md5(data);
  return file;
}

TEST(SliceCheck, FindsEachDamagedSliceWhateverThePieces) {
  WorkerPool pool(3);
  struct Case {
    size_t size;
    uint64_t slice;
    // Must ascend without repeats: the expected list merges neighbours alone, and changing one
    // byte twice would restore it.
    std::vector<size_t> damage;  // byte offsets changed
    size_t piece;
  };
  const Case cases[] = {
      {1000, 64, {}, 7},
      {1000, 64, {0, 999}, 1000},      // the first slice and the padded last
      {1024, 64, {64, 65, 200}, 33},   // two bytes in one slice, one in another
      {100, 4096, {50}, 3},            // a file shorter than its one slice
      {(3 << 20) + 5, 1 << 16, {1 << 20, (3 << 20) + 4}, 1 << 20},  // several runs
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> intact = test::random_bytes(c.size, c.size);
    const Par2File file = reference_file(intact, c.slice);
    std::vector<uint8_t> data = intact;
    std::vector<size_t> want;
    for (const size_t at : c.damage) {
      data[at] ^= 0x5a;
      // Offsets 64, 65 and 200 with slices of 64 fall in slices 1, 1 and 3, so the expected list
      // is {1, 3}.
      const size_t s = at / c.slice;
      if (want.empty() || want.back() != s) want.push_back(s);
    }
    SliceCheck check(file, c.slice, true, pool);
    for (size_t at = 0; at < data.size(); at += c.piece) {
      // The last piece is cut to what remains: 1000 bytes in pieces of 7 end with one of 6. Pieces
      // of 7 also straddle the 64-byte slice borders.
      check.consume(std::span(data).subspan(at, std::min(c.piece, data.size() - at)));
    }
    const SliceVerdict verdict = check.finish();
    EXPECT_EQ(verdict.damaged, want) << c.size << " " << c.slice;
    EXPECT_EQ(verdict.length, c.size);
    EXPECT_EQ(verdict.md5 == file.md5, c.damage.empty());
  }
}

TEST(SliceCheck, AShortFileHasItsMissingSlicesDamaged) {
  WorkerPool pool(2);
  const std::vector<uint8_t> intact = test::random_bytes(300, 1);
  const Par2File file = reference_file(intact, 64);
  SliceCheck check(file, 64, false, pool);
  check.consume(std::span(intact).first(128));
  // 300 bytes make five slices of 64. The 128 bytes consumed fill slices 0 and 1, so finish has to
  // count 2, 3 and 4 as damaged though no byte of them came.
  EXPECT_EQ(check.finish().damaged, (std::vector<size_t>{2, 3, 4}));
}

TEST(FileReport, LinesAndJson) {
  FileReport intact;
  intact.name = "a b.iso";
  intact.status = FileStatus::intact;
  intact.size = 10;
  EXPECT_EQ(report_line(intact), "'a b.iso': intact\n");

  FileReport repaired;
  repaired.name = "t\"1\n.bin";
  repaired.status = FileStatus::repaired;
  repaired.length = 0x100;
  Match m;
  m.offset = 0xd2;
  m.found = {0x20, 0x37, 0, 0};
  m.corrected = {0x20, 0x32, 0, 0};
  repaired.corrections = {m};
  // Already quoted for the line, which prints it as it stands; the JSON takes the bare name from
  // copy_utf8.
  repaired.copy = "'t.bin.repaired'";
  repaired.copy_utf8 = "t.bin.repaired";
  EXPECT_EQ(report_line(repaired),
            "'t\"1\\n.bin': repaired (0xd2: 0x20 0x37 => 0x20 0x32), wrote 't.bin.repaired'\n");

  FileReport partly;
  partly.name = "big.bin";
  partly.status = FileStatus::partly_mended;
  partly.length = 0x100000;
  partly.corrections = {m};
  partly.damaged_slices = 2;
  // The end is exclusive: 0x40000 to 0x50000 is printed as 0x40000-0x4ffff.
  partly.slices_left = {{0x40000, 0x50000, "no repair of up to 4 bytes"}};
  partly.blocks_needed = 1;
  partly.par2_command = "par2 repair 'set.par2' 'big.bin.partly-mended'";
  partly.copy = "'big.bin.partly-mended'";
  EXPECT_EQ(report_line(partly),
            "'big.bin': partly mended (1 repair in 1 of 2 damaged slices: 0xd2: 0x20 0x37 => 0x20 "
            "0x32), wrote 'big.bin.partly-mended'; slice 0x40000-0x4ffff: no repair of up to 4 "
            "bytes; 1 recovery block still needed: par2 repair 'set.par2' 'big.bin.partly-mended'\n");

  FileReport missing;
  missing.name = "gone.bin";
  missing.status = FileStatus::missing;
  EXPECT_EQ(report_line(missing), "'gone.bin': missing\n");

  const std::vector<FileReport> reports = {intact, repaired};
  const std::string json = json_document("set.par2", reports);
  // Offsets are decimal in JSON, so 0xd2 becomes 210, and bytes are joined hex digits. The
  // repaired file set length but not size, hence the null.
  EXPECT_EQ(json,
            "{\"source\": \"set.par2\", \"files\": [\n"
            "  {\"name\": \"a b.iso\", \"status\": \"intact\", \"size\": 10, \"corrections\": [], "
            "\"copy\": null, \"seconds\": 0.000},\n"
            "  {\"name\": \"t\\\"1\\u000a.bin\", \"status\": \"repaired\", \"size\": null, "
            "\"corrections\": [{\"offset\": 210, \"found\": \"2037\", \"corrected\": \"2032\"}], "
            "\"copy\": \"t.bin.repaired\", \"seconds\": 0.000}\n"
            "]}\n");
  FileReport odd;
  // A lone 0xff is not valid UTF-8, so the JSON must carry the replacement character in its place.
  odd.name = std::string("\xff", 1);
  EXPECT_NE(json_document("s", std::span(&odd, 1)).find("\\ufffd"), std::string::npos);
}

}  // namespace
}  // namespace pairmend
