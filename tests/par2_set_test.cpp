// The PAR2 reader: on a set par2cmdline made (tests/data/par2, see make.sh
// there), and on sets written here packet by packet, shuffled, repeated,
// damaged and malformed. Every expected checksum comes from the sources
// themselves by the references (zlib's CRC-32, the platform's MD5), never
// from the reader's own code.
#include "sources/par2_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/reference.h"
#include "support/run_program.h"

namespace pairmend::test {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- A writer of the format -------------------------------------------------

void put64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void append(Bytes& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A packet of the set with its MD5 by the reference; the body padded with
// zeros to a multiple of 4.
Bytes packet(const Par2Id& set_id, const char (&type)[17], Bytes body) {
  body.resize((body.size() + 3) / 4 * 4);
  Bytes hashed(set_id.begin(), set_id.end());
  hashed.insert(hashed.end(), type, type + 16);
  append(hashed, body);
  Bytes out = text_bytes(std::string_view("PAR2\0PKT", 8));
  put64(out, 32 + hashed.size());
  append(out, reference_md5(hashed));
  append(out, hashed);
  return out;
}

struct Source {
  std::string name;  // as the description writes it
  Bytes data;
  std::string unicode_name;  // UTF-16LE bytes of a Unicode filename packet; none where empty
};

Bytes first_16k(const Bytes& data) {
  const size_t n = std::min<size_t>(data.size(), 16384);
  return Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
}

// The file ID as PAR2 makes it: the MD5 of the first 16 KiB's MD5, the
// length and the name.
Par2Id file_id_of(const Source& s) {
  Bytes hashed;
  append(hashed, reference_md5(first_16k(s.data)));
  put64(hashed, s.data.size());
  append(hashed, text_bytes(s.name));
  return reference_md5(hashed);
}

// The slices of a file, the last filled with zeros to the slice size.
std::vector<Bytes> slices_of(const Bytes& data, uint64_t slice_size) {
  std::vector<Bytes> out;
  for (size_t at = 0; at < data.size(); at += slice_size) {
    const size_t end = std::min<size_t>(data.size(), at + slice_size);
    Bytes slice(data.begin() + static_cast<ptrdiff_t>(at),
                data.begin() + static_cast<ptrdiff_t>(end));
    slice.resize(slice_size, 0);
    out.push_back(std::move(slice));
  }
  return out;
}

// Every packet of a set, by kind; files in the main packet's order.
struct Built {
  Par2Id set_id{};
  uint64_t slice_size = 0;
  std::vector<Source> sources;
  Bytes main;
  std::vector<Bytes> descriptions, checksums, unicode_names, recovery;

  // The critical packets, as an index file holds them.
  Bytes index() const {
    Bytes out = main;
    for (const auto* kind : {&descriptions, &checksums, &unicode_names}) {
      for (const Bytes& p : *kind) append(out, p);
    }
    return out;
  }
  std::vector<Bytes> all_packets() const {
    std::vector<Bytes> out{main};
    for (const auto* kind : {&descriptions, &checksums, &unicode_names, &recovery}) {
      out.insert(out.end(), kind->begin(), kind->end());
    }
    return out;
  }
};

Bytes main_body(uint64_t slice_size, const std::vector<Par2Id>& ids, uint32_t count) {
  Bytes body;
  put64(body, slice_size);
  put32(body, count);
  for (const Par2Id& id : ids) append(body, id);
  return body;
}

Bytes recovery_slice(const Par2Id& set_id, uint32_t exponent, uint64_t slice_size) {
  Bytes body;
  put32(body, exponent);
  for (uint64_t i = 0; i < slice_size; ++i) body.push_back(static_cast<uint8_t>(i * 7 + exponent));
  return packet(set_id, "PAR 2.0\0RecvSlic", body);
}

// A set of the sources, listed in the order given, with a recovery slice
// of each exponent.
Built build_set(std::vector<Source> sources, uint64_t slice_size,
                std::vector<uint32_t> exponents = {}) {
  Built b;
  b.slice_size = slice_size;
  b.sources = std::move(sources);
  std::vector<Par2Id> ids;
  for (const Source& s : b.sources) ids.push_back(file_id_of(s));
  const Bytes body = main_body(slice_size, ids, static_cast<uint32_t>(ids.size()));
  b.set_id = reference_md5(body);
  b.main = packet(b.set_id, "PAR 2.0\0Main\0\0\0\0", body);
  for (size_t i = 0; i < b.sources.size(); ++i) {
    const Source& s = b.sources[i];
    Bytes d(ids[i].begin(), ids[i].end());
    append(d, reference_md5(s.data));
    append(d, reference_md5(first_16k(s.data)));
    put64(d, s.data.size());
    append(d, text_bytes(s.name));
    b.descriptions.push_back(packet(b.set_id, "PAR 2.0\0FileDesc", d));
    Bytes c(ids[i].begin(), ids[i].end());
    for (const Bytes& slice : slices_of(s.data, slice_size)) {
      append(c, reference_md5(slice));
      put32(c, zlib_crc32(slice));
    }
    b.checksums.push_back(packet(b.set_id, "PAR 2.0\0IFSC\0\0\0\0", c));
    if (!s.unicode_name.empty()) {
      Bytes u(ids[i].begin(), ids[i].end());
      append(u, text_bytes(s.unicode_name));
      b.unicode_names.push_back(packet(b.set_id, "PAR 2.0\0UniFileN", u));
    }
  }
  for (const uint32_t e : exponents) b.recovery.push_back(recovery_slice(b.set_id, e, slice_size));
  return b;
}

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

// Two files of a set in one folder, of the kinds the fixture has: one
// shorter than a slice, one that ends in a padded slice; an empty one.
std::vector<Source> two_sources() {
  return {{"notes.txt", text_bytes("a short file, shorter than one slice\n"), {}},
          {"sub\\data.bin", random_bytes(300, 11), {}}};
}

// ---- What a set must hold ------------------------------------------------

// Each file of the set as its source says, name given apart (a Unicode
// name or a backslash makes it differ from the description's).
void expect_file(const Par2File& f, const Source& s, const std::string& name, uint64_t slice_size) {
  SCOPED_TRACE(name);
  EXPECT_EQ(f.name, name);
  EXPECT_EQ(f.id, file_id_of(s));
  EXPECT_EQ(f.length, s.data.size());
  EXPECT_EQ(f.md5, reference_md5(s.data));
  EXPECT_EQ(f.md5_16k, reference_md5(first_16k(s.data)));
  const std::vector<Bytes> slices = slices_of(s.data, slice_size);
  ASSERT_EQ(f.slices.size(), slices.size());
  for (size_t k = 0; k < slices.size(); ++k) {
    EXPECT_EQ(f.slices[k].md5, reference_md5(slices[k])) << "slice " << k;
    EXPECT_EQ(f.slices[k].crc, zlib_crc32(slices[k])) << "slice " << k;
  }
}

std::string slashed(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

void expect_built(const std::variant<Par2Set, SourceError>& result, const Built& b,
                  uint64_t recovery_blocks) {
  if (const auto* e = std::get_if<SourceError>(&result)) FAIL() << e->message;
  const Par2Set& set = std::get<Par2Set>(result);
  EXPECT_EQ(set.set_id, b.set_id);
  EXPECT_EQ(set.slice_size, b.slice_size);
  EXPECT_EQ(set.recovery_blocks, recovery_blocks);
  ASSERT_EQ(set.files.size(), b.sources.size());
  for (size_t i = 0; i < b.sources.size(); ++i) {
    expect_file(set.files[i], b.sources[i], slashed(b.sources[i].name), b.slice_size);
  }
}

// The quoted names the "files" of a case are added under: 'f1.par2', ...
std::string quoted(size_t i) { return "'f" + std::to_string(i + 1) + ".par2'"; }

std::variant<Par2Set, SourceError> read_all(const std::vector<Bytes>& files) {
  Par2Reader reader;
  for (size_t i = 0; i < files.size(); ++i) reader.add_bytes(files[i], quoted(i));
  return reader.finish();
}

std::string error_of(const std::variant<Par2Set, SourceError>& result) {
  const auto* e = std::get_if<SourceError>(&result);
  return e != nullptr ? e->message : "(a set)";
}

// ---- The set par2cmdline made ----------------------------------------------

std::string fixture(const std::string& name) {
  return std::string(PAIRMEND_SOURCE_DIR) + "/tests/data/par2/" + name;
}

TEST(Par2Fixture, ReadFromEachFileAndAll) {
  const std::vector<Source> sources = {{"alpha.txt", file_bytes(fixture("alpha.txt")), {}},
                                       {"sub/beta.bin", file_bytes(fixture("sub/beta.bin")), {}}};
  ASSERT_EQ(sources[0].data.size(), 300u);   // shorter than a slice
  ASSERT_EQ(sources[1].data.size(), 1300u);  // two slices and a padded third
  // The set ID is the MD5 of the main packet's body, the index's first
  // packet; the files are listed in the order of their IDs.
  const Bytes index = file_bytes(fixture("set.par2"));
  ASSERT_GE(index.size(), 76u);
  uint64_t main_length = 0;
  for (int i = 7; i >= 0; --i) main_length = main_length << 8 | index[8 + static_cast<size_t>(i)];
  ASSERT_LE(main_length, index.size());
  const Par2Id set_id = reference_md5(std::span(index).subspan(64, main_length - 64));
  std::vector<Source> in_order = sources;
  std::sort(in_order.begin(), in_order.end(),
            [](const Source& a, const Source& b) { return file_id_of(a) < file_id_of(b); });

  const struct {
    const char* what;
    std::vector<std::string> files;
    uint64_t recovery_blocks;
  } cases[] = {
      {"index alone", {"set.par2"}, 0},
      {"volume alone", {"set.vol0+2.par2"}, 2},
      {"index and volume", {"set.par2", "set.vol0+2.par2"}, 2},
      {"volume and index", {"set.vol0+2.par2", "set.par2"}, 2},
  };
  for (const auto& c : cases) {
    for (const bool from_file : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (from_file ? ", add_file" : ", add_bytes"));
      Par2Reader reader;
      for (const std::string& name : c.files) {
        if (from_file) {
          const auto failed = reader.add_file(os_path(fixture(name)), "'" + name + "'");
          ASSERT_FALSE(failed) << failed->message;
        } else {
          reader.add_bytes(file_bytes(fixture(name)), "'" + name + "'");
        }
      }
      const auto result = reader.finish();
      ASSERT_TRUE(std::holds_alternative<Par2Set>(result)) << error_of(result);
      const Par2Set& set = std::get<Par2Set>(result);
      EXPECT_EQ(set.set_id, set_id);
      EXPECT_EQ(set.slice_size, 512u);
      EXPECT_EQ(set.recovery_blocks, c.recovery_blocks);
      ASSERT_EQ(set.files.size(), 2u);
      for (size_t i = 0; i < 2; ++i) {
        expect_file(set.files[i], in_order[i], in_order[i].name, 512);
      }
    }
  }
}

// A volume whose first recovery slice is cut: the packets after it in the
// same file are still found, and only the slice whose bytes remain whole
// counts, whether its header went or its body shrank (its length then
// ends where no packet begins).
TEST(Par2Fixture, VolumeWithItsFirstSliceCut) {
  const Bytes volume = file_bytes(fixture("set.vol0+2.par2"));
  ASSERT_GT(volume.size(), 1000u);
  Bytes shortened = volume;  // its body short
  shortened.erase(shortened.begin() + 100, shortened.begin() + 400);
  const std::vector<Bytes> cuts = {Bytes(volume.begin() + 300, volume.end()),  // its header gone
                                   shortened};
  for (size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE(i);
    const auto result = read_all({cuts[i]});
    ASSERT_TRUE(std::holds_alternative<Par2Set>(result)) << error_of(result);
    EXPECT_EQ(std::get<Par2Set>(result).recovery_blocks, 1u);
    EXPECT_EQ(std::get<Par2Set>(result).files.size(), 2u);
  }
}

// ---- Sets written here: where the packets are and what damage they took ----

Bytes flipped(Bytes bytes, size_t at) {
  bytes.at(at) ^= 0x40;
  return bytes;
}

TEST(Par2Reader, PacketsInAnyOrderRepeatedDamagedOrAmongGarbage) {
  std::vector<Source> sources = two_sources();
  sources.push_back({"empty", {}, {}});  // no slices at all
  sources.push_back({"four.bin", random_bytes(256, 4), {}});  // whole slices only
  const Built b = build_set(sources, 64, {0, 1, 1, 7});
  const Bytes garbage = random_bytes(333, 5);
  const Bytes magic = text_bytes(std::string_view("PAR2\0PKT", 8));
  // A header with the magic and a length far past any file's.
  Bytes forged = magic;
  put64(forged, uint64_t{1} << 62);
  forged.resize(64, 0xAB);
  Bytes forged_recovery = forged;
  std::memcpy(forged_recovery.data() + 48, "PAR 2.0\0RecvSlic", 16);

  const struct {
    const char* what;
    std::function<std::vector<Bytes>()> files;
    uint64_t recovery_blocks;
  } cases[] = {
      {"one file, the index's order",
       [&] { return std::vector<Bytes>{joined(b.all_packets())}; }, 3},
      {"shuffled, repeated, across two files",
       [&] {
         std::vector<Bytes> packets = b.all_packets();
         const std::vector<Bytes> again = packets;
         packets.insert(packets.end(), again.begin(), again.end());
         std::mt19937 rng(3);
         std::shuffle(packets.begin(), packets.end(), rng);
         const auto half = packets.begin() + static_cast<ptrdiff_t>(packets.size() / 2);
         return std::vector<Bytes>{joined({packets.begin(), half}), joined({half, packets.end()})};
       },
       3},
      {"damaged packets each with a whole copy elsewhere",
       [&] {
         std::vector<Bytes> damaged = b.all_packets();
         for (Bytes& p : damaged) p = flipped(p, p.size() - 1);  // the MD5 fails
         damaged[0] = flipped(b.main, 40);                        // the set ID
         damaged[1] = flipped(b.descriptions[0], 9);              // the length
         damaged[2] = flipped(b.checksums[1], 50);                // the type
         return std::vector<Bytes>{joined(damaged), b.index()};
       },
       3},
      {"garbage before, between and after the packets",
       [&] {
         std::vector<Bytes> parts = {garbage, b.main, magic, b.descriptions[0], forged,
                                     b.descriptions[1], forged_recovery};
         for (size_t i = 2; i < b.descriptions.size(); ++i) parts.push_back(b.descriptions[i]);
         for (const Bytes& c : b.checksums) parts.insert(parts.end(), {c, garbage});
         parts.push_back(Bytes(b.main.begin(), b.main.begin() + 70));  // a packet cut short
         parts.push_back(b.recovery[0]);
         parts.push_back(Bytes(b.recovery[3].begin(), b.recovery[3].end() - 4));
         return std::vector<Bytes>{joined(parts)};
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_built(read_all(c.files()), b, c.recovery_blocks);
  }
}

TEST(Par2Reader, NamesFromTheUnicodePacketWhereItReadsAsText) {
  // "é/日本.txt" with a character outside the BMP: a surrogate pair.
  const Bytes utf16 = {0xE9, 0, '/', 0, 0xE5, 0x65, 0x2C, 0x67, 0x3D, 0xD8, 0x00, 0xDE,
                       '.', 0,  't', 0, 'x',  0,    't',  0};
  const std::string utf8 = "\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80.txt";
  const Bytes backslashed = {'a', 0, '\\', 0, 'b', 0};
  const Bytes lone_high = {'a', 0, 0x3D, 0xD8, 'b', 0};
  const Bytes lone_low = {'a', 0, 0x00, 0xDE};
  const Bytes high_at_end = {'a', 0, 0x3D, 0xD8};
  const struct {
    Bytes unicode;
    std::string name;
  } cases[] = {
      {utf16, utf8},
      {backslashed, "a/b"},
      {lone_high, "ascii\\name"},
      {lone_low, "ascii\\name"},
      {high_at_end, "ascii\\name"},
      {{0, 0, 'x', 0}, "ascii\\name"},  // empty before its first zero unit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Source s{"ascii\\name", text_bytes("contents"),
                   std::string(c.unicode.begin(), c.unicode.end())};
    const Built b = build_set({s}, 16);
    const auto result = read_all({b.index()});
    ASSERT_TRUE(std::holds_alternative<Par2Set>(result)) << error_of(result);
    const Par2Set& set = std::get<Par2Set>(result);
    ASSERT_EQ(set.files.size(), 1u);
    EXPECT_EQ(set.files[0].name, slashed(c.name));
  }
}

// Recovery slices count once per exponent, and only those of the set's
// slice size and set ID: their MD5 is not checked, so a damaged one counts.
TEST(Par2Reader, RecoveryBlocks) {
  const Built b = build_set(two_sources(), 32, {0, 3});
  const Built other = build_set({{"x", text_bytes("other set"), {}}}, 32, {1});
  const struct {
    const char* what;
    std::vector<Bytes> extra;
    uint64_t blocks;
  } cases[] = {
      {"none", {}, 0},
      {"two exponents", b.recovery, 2},
      {"the same twice", {b.recovery[0], b.recovery[0], b.recovery[1]}, 2},
      {"one damaged in its body", {flipped(b.recovery[0], 90), b.recovery[1]}, 2},
      {"another slice size", {recovery_slice(b.set_id, 5, 36), b.recovery[1]}, 1},
      {"another set's", {other.recovery[0], b.recovery[1]}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> files{b.index()};
    if (!c.extra.empty()) files.push_back(joined(c.extra));
    expect_built(read_all(files), b, c.blocks);
  }
}

// The main packet's IDs past its recovery set's count are of files outside
// it, which are not the set's.
TEST(Par2Reader, FilesOutsideTheRecoverySetAreLeftOut) {
  Built b = build_set(two_sources(), 64);
  std::vector<Par2Id> ids;
  for (const Source& s : b.sources) ids.push_back(file_id_of(s));
  ids.push_back(file_id_of({"outside", text_bytes("not protected"), {}}));
  b.main = packet(b.set_id, "PAR 2.0\0Main\0\0\0\0", main_body(64, ids, 2));
  expect_built(read_all({b.index()}), b, 0);
}

// ---- Sets that cannot be read -----------------------------------------------

Bytes with_main(const Built& b, uint64_t slice_size, std::vector<Par2Id> ids, uint32_t count) {
  return packet(b.set_id, "PAR 2.0\0Main\0\0\0\0", main_body(slice_size, std::move(ids), count));
}

TEST(Par2Reader, Errors) {
  const Built b = build_set(two_sources(), 128);
  const Built other = build_set({{"x", text_bytes("other set"), {}}}, 128);
  const Par2Id id0 = file_id_of(b.sources[0]);
  const Par2Id id1 = file_id_of(b.sources[1]);
  const auto without = [&](const Bytes& dropped) {
    const std::vector<Bytes> all = b.all_packets();
    std::vector<Bytes> kept;
    std::copy_if(all.begin(), all.end(), std::back_inserter(kept),
                 [&](const Bytes& p) { return p != dropped; });
    return joined(kept);
  };
  const auto critical_with = [&](const Bytes& main) {
    return joined({main, b.descriptions[0], b.descriptions[1], b.checksums[0], b.checksums[1]});
  };
  Bytes long_sums(id1.begin(), id1.end());
  for (int i = 0; i < 4; ++i) append(long_sums, Bytes(20, static_cast<uint8_t>(i)));
  Bytes empty_name_description(id0.begin(), id0.end());
  empty_name_description.resize(56, 1);  // two MD5s and a length, then no name
  Bytes renamed(id0.begin(), id0.end());
  append(renamed, Bytes(b.descriptions[0].begin() + 80, b.descriptions[0].begin() + 120));
  append(renamed, text_bytes("renamed.txt"));
  const Bytes index = b.index();

  const struct {
    const char* what;
    std::vector<Bytes> files;
    std::string message;
  } cases[] = {
      {"a file without packets", {index, text_bytes("hello, world\n")},
       "'f2.par2': not a PAR2 file: no valid packet in it"},
      {"an empty file", {Bytes{}}, "'f1.par2': not a PAR2 file: no valid packet in it"},
      {"an index cut in its first packet", {Bytes(index.begin(), index.begin() + 100)},
       "'f1.par2': not a PAR2 file: no valid packet in it"},
      {"packets whose MD5 fails", {joined({flipped(b.main, 70), flipped(b.descriptions[0], 70)})},
       "'f1.par2': not a PAR2 file: no valid packet in it"},
      {"two sets in two files", {index, other.index()},
       "'f2.par2': packets of a recovery set other than that of 'f1.par2'"},
      {"two sets in one file", {joined({index, other.descriptions[0]})},
       "'f1.par2': packets of two recovery sets in it"},
      {"the later file named first where its set sorts first",
       {other.index(), index},
       "'f2.par2': packets of a recovery set other than that of 'f1.par2'"},
      {"no main packet", {without(b.main)}, "'f1.par2': no main packet in it"},
      {"no main packet in two files", {without(b.main), without(b.main)},
       "'f1.par2' and 'f2.par2': no main packet in them"},
      {"no main packet in three files", {without(b.main), b.descriptions[0], b.checksums[0]},
       "'f1.par2' and the 2 other files: no main packet in them"},
      {"only recovery slices", {recovery_slice(b.set_id, 0, 128)},
       "'f1.par2': no main packet in it"},
      {"a description missing", {without(b.descriptions[1])},
       "'f1.par2': file 2 of the 2 of the recovery set has no description packet"},
      {"slice checksums missing", {without(b.checksums[0]), without(b.checksums[0])},
       "'f1.par2' and 'f2.par2': file 1 of the 2 of the recovery set has no slice checksums"},
      {"an index cut in its last packet", {Bytes(index.begin(), index.end() - 8)},
       "'f1.par2': file 2 of the 2 of the recovery set has no slice checksums"},
      {"too many slice checksums",
       {index, joined({packet(b.set_id, "PAR 2.0\0IFSC\0\0\0\0", long_sums)})},
       "'f2.par2': two slice checksum packets of the same file differ"},
      {"slice checksums that do not fit the length",
       {joined({b.main, b.descriptions[0], b.descriptions[1], b.checksums[0],
                packet(b.set_id, "PAR 2.0\0IFSC\0\0\0\0", long_sums)})},
       "'f1.par2': the slice checksums of file 2 of the 2 of the recovery set hold 4 slices, "
       "where a file of 300 bytes has 3"},
      {"a slice size of 0", {critical_with(with_main(b, 0, {id0, id1}, 2))},
       "'f1.par2': the main packet's slice size is 0"},
      {"a slice size not a multiple of 4", {critical_with(with_main(b, 126, {id0, id1}, 2))},
       "'f1.par2': the main packet's slice size, 126 bytes, is not a multiple of 4"},
      {"more files than IDs", {critical_with(with_main(b, 128, {id0, id1}, 3))},
       "'f1.par2': the main packet lists 3 files of its recovery set but has room for the IDs "
       "of 2"},
      {"a file listed twice", {critical_with(with_main(b, 128, {id0, id0}, 2))},
       "'f1.par2': the main packet lists one file twice"},
      {"two main packets that differ", {index, with_main(b, 64, {id0, id1}, 2)},
       "'f2.par2': two main packets of the same recovery set differ"},
      {"two descriptions that differ",
       {joined({index, packet(b.set_id, "PAR 2.0\0FileDesc", renamed)})},
       "'f1.par2': two file description packets of the same file differ"},
      {"a description without a name",
       {joined({b.main, packet(b.set_id, "PAR 2.0\0FileDesc", empty_name_description),
                b.descriptions[1], b.checksums[0], b.checksums[1]})},
       "'f1.par2': file 1 of the 2 of the recovery set has no name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(read_all(c.files)), c.message);
  }
  EXPECT_EQ(error_of(Par2Reader().finish()), "no PAR2 file was read");
}

// ---- Files read in pieces ---------------------------------------------------

// Packets on both sides of the pieces add_file reads (1 MiB each), one of
// them longer than a piece, and recovery slices longer than a piece,
// sought past: the file reads as its bytes do.
TEST(Par2File, ReadInPiecesAsItsBytesRead) {
  std::vector<Source> sources = two_sources();
  // 4 bytes to a slice: slice checksums of 1.5 MB.
  sources.push_back({"many.bin", random_bytes(300000, 8), {}});
  const Built b = build_set(sources, 4);
  const Built big = build_set(two_sources(), uint64_t{3} << 20, {0, 1, 2});
  Bytes forged = text_bytes(std::string_view("PAR2\0PKT", 8));
  put64(forged, uint64_t{1} << 62);
  forged.resize(64, 0xAB);
  std::memcpy(forged.data() + 48, "PAR 2.0\0RecvSlic", 16);
  const struct {
    const char* what;
    Bytes bytes;
    const Built& set;
    uint64_t recovery_blocks;
  } cases[] = {
      {"long slice checksums across pieces",
       joined({random_bytes((1 << 20) - 1000, 9), b.index(), random_bytes(1 << 20, 10), b.index()}),
       b, 0},
      {"long recovery slices among the packets",
       joined({big.recovery[0], big.main, big.recovery[1], forged, big.descriptions[0],
               big.descriptions[1], big.checksums[0], big.recovery[2], big.checksums[1]}),
       big, 3},
      {"a recovery slice's damaged length in the last bytes of a piece",
       [&] {
         // The header ends a piece, and the index follows at once: the
         // read after its length, which ends in bytes that are no packet,
         // must go on from the end of what is held.
         Bytes damaged(big.recovery[0].begin(), big.recovery[0].begin() + 68);
         damaged[8] = 0;
         damaged[9] = 0;
         damaged[10] = 0x20;  // 2 MiB
         return joined({random_bytes((1 << 20) - 68 - 40, 13), damaged, big.index(),
                        random_bytes(3 << 20, 14)});
       }(),
       big, 0},
      {"a magic across two pieces", joined({random_bytes((1 << 20) - 3, 12), big.index()}), big, 0},
      {"a recovery slice longer than the file",
       joined({big.index(), forged, Bytes(big.recovery[0].begin(), big.recovery[0].end() - 4)}),
       big, 0},
      {"a recovery slice whose length runs over the packets after it",
       [&] {
         Bytes cut = joined({big.recovery[0], big.index(), big.recovery[1]});
         cut.erase(cut.begin() + 100, cut.begin() + 200);
         return cut;
       }(),
       big, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write_temp_file("set.par2", c.bytes);
    Par2Reader reader;
    const auto failed = reader.add_file(os_path(path), "'set.par2'");
    ASSERT_FALSE(failed) << failed->message;
    expect_built(reader.finish(), c.set, c.recovery_blocks);
    expect_built(read_all({c.bytes}), c.set, c.recovery_blocks);
  }
}

TEST(Par2File, FilesThatCannotBeRead) {
  const std::string folder = new_folder("par2_unreadable");
  Par2Reader reader;
  const auto missing = reader.add_file(os_path(folder + "/none.par2"), "'none.par2'");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->message.rfind("'none.par2': cannot be read: ", 0), 0u) << missing->message;
  const auto is_folder = reader.add_file(os_path(folder), "'par2_unreadable'");
  ASSERT_TRUE(is_folder);
  EXPECT_EQ(is_folder->message.rfind("'par2_unreadable': cannot be read: ", 0), 0u)
      << is_folder->message;
  // A file that could not be read is not one without packets.
  const Built b = build_set(two_sources(), 64);
  reader.add_bytes(b.index(), "'set.par2'");
  expect_built(reader.finish(), b, 0);
}

#ifndef _WIN32
// A FIFO cannot be sought in: its recovery slices are read and dropped,
// in the pieces the pipe hands over, wherever those end.
TEST(Par2File, ReadFromAPipe) {
  const Built big = build_set(two_sources(), uint64_t{3} << 20, {0, 1});
  std::vector<uint32_t> exponents(20000);
  for (uint32_t i = 0; i < exponents.size(); ++i) exponents[i] = i;
  const Built many = build_set(two_sources(), 32, exponents);
  const Bytes long_slices = joined({big.recovery[0], big.index(), big.recovery[1]});
  const struct {
    const char* what;
    Bytes bytes;
    const Built& set;
    uint64_t recovery_blocks;
  } cases[] = {
      {"long slices", long_slices, big, 2},
      {"the last slice cut", Bytes(long_slices.begin(), long_slices.end() - 8), big, 1},
      {"many short slices", joined(many.all_packets()), many, exponents.size()},
  };
  const std::string path = new_folder("par2_fifo") + "/set.par2";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FifoWriter writer(path, c.bytes);
    Par2Reader reader;
    const auto failed = reader.add_file(os_path(path), "'set.par2'");
    ASSERT_FALSE(failed) << failed->message;
    EXPECT_TRUE(writer.finish());
    expect_built(reader.finish(), c.set, c.recovery_blocks);
  }
}
#endif

}  // namespace
}  // namespace pairmend::test
