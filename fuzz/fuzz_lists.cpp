// An md5sum list or an SFV is outside input: a file beside downloads, made
// by any tool or by hand. Whatever its bytes, the readers must not crash;
// every entry they return has a name, without a NUL byte, given once, and
// the hash its list gives; a byte order mark before the text, or CRLF for
// each LF of a text without CR, changes nothing; and the join of the two
// lists holds each name once, with the hashes of both.
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "reference.h"
#include "sources/checksum_lists.h"

namespace {

using pairmend::ListedFile;
using pairmend::SourceError;
using Read = std::variant<std::vector<ListedFile>, SourceError>;

bool same_entries(const std::vector<ListedFile>& a, const std::vector<ListedFile>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].md5 != b[i].md5 || a[i].crc != b[i].crc) return false;
  }
  return true;
}

bool same_read(const Read& a, const Read& b) {
  if (a.index() != b.index()) return false;
  if (const auto* error = std::get_if<SourceError>(&a))
    return error->message == std::get<SourceError>(b).message;
  return same_entries(std::get<0>(a), std::get<0>(b));
}

void check_entries(const Read& read, bool md5_list) {
  const auto* entries = std::get_if<std::vector<ListedFile>>(&read);
  if (!entries) {
    fuzzref::expect(!std::get<SourceError>(read).message.empty(), "an error without a message");
    return;
  }
  std::set<std::string> names;
  for (const ListedFile& e : *entries) {
    fuzzref::expect(!e.name.empty(), "an entry without a name");
    fuzzref::expect(e.name.find('\0') == std::string::npos, "a NUL byte in an entry's name");
    fuzzref::expect(names.insert(e.name).second, "a name returned twice");
    fuzzref::expect(e.group.empty() && !e.size && !e.sha1 && !e.sha256,
                    "a list's entry with a catalogue's fields");
    fuzzref::expect(md5_list ? e.md5 && !e.crc : e.crc && !e.md5,
                    "an entry without its list's hash, or with the other");
  }
}

// The same text read with a byte order mark before it, and with CRLF line
// ends where it has no CR.
template <typename Reader>
void check_variants(std::span<const uint8_t> text, const Read& read, Reader reader) {
  const bool has_mark = text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF;
  if (!has_mark) {
    std::vector<uint8_t> marked = {0xEF, 0xBB, 0xBF};
    marked.insert(marked.end(), text.begin(), text.end());
    fuzzref::expect(same_read(read, reader(marked, "'fuzz'")),
                    "a byte order mark changed what was read");
  }
  bool has_cr = false;
  for (const uint8_t b : text) has_cr = has_cr || b == '\r';
  if (!has_cr) {
    std::vector<uint8_t> crlf;
    for (const uint8_t b : text) {
      if (b == '\n') crlf.push_back('\r');
      crlf.push_back(b);
    }
    fuzzref::expect(same_read(read, reader(crlf, "'fuzz'")),
                    "CRLF line ends changed what was read");
  }
}

// Each reader on the text, checked.
std::pair<Read, Read> read_both(std::span<const uint8_t> text) {
  Read md5 = pairmend::read_md5_list(text, "'fuzz'");
  Read sfv = pairmend::read_sfv(text, "'fuzz'");
  check_entries(md5, true);
  check_entries(sfv, false);
  check_variants(text, md5, pairmend::read_md5_list);
  check_variants(text, sfv, pairmend::read_sfv);
  return {std::move(md5), std::move(sfv)};
}

}  // namespace

// The input up to its first NUL byte is read as both kinds of list, and
// so is the rest after it; the first's md5 list is joined with the
// second's SFV.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  size_t cut = 0;
  while (cut < size && data[cut] != 0) ++cut;
  const auto [md5, first_sfv] = read_both(input.first(cut));
  const auto [second_md5, sfv] = read_both(input.subspan(cut < size ? cut + 1 : size));

  const std::vector<ListedFile> no_entries;
  const auto& md5_entries = md5.index() == 0 ? std::get<0>(md5) : no_entries;
  const auto& sfv_entries = sfv.index() == 0 ? std::get<0>(sfv) : no_entries;
  const std::vector<ListedFile> joined = pairmend::join_lists(md5_entries, sfv_entries);
  std::set<std::string> md5_names, sfv_names, joined_names;
  for (const ListedFile& e : md5_entries) md5_names.insert(e.name);
  std::vector<std::string> sfv_others;  // in the SFV's order
  for (const ListedFile& e : sfv_entries) {
    sfv_names.insert(e.name);
    if (!md5_names.contains(e.name)) sfv_others.push_back(e.name);
  }
  fuzzref::expect(joined.size() == md5_entries.size() + sfv_others.size(),
                  "join_lists did not keep each name of either list once");
  for (size_t i = 0; i < joined.size(); ++i) {
    const ListedFile& e = joined[i];
    const std::string& expected =
        i < md5_entries.size() ? md5_entries[i].name : sfv_others[i - md5_entries.size()];
    fuzzref::expect(e.name == expected, "join_lists changed the lists' order");
    fuzzref::expect(joined_names.insert(e.name).second, "join_lists kept a name twice");
    fuzzref::expect(e.md5.has_value() == md5_names.contains(e.name),
                    "join_lists lost or made an MD5");
    fuzzref::expect(e.crc.has_value() == sfv_names.contains(e.name),
                    "join_lists lost or made a CRC-32");
  }
  return 0;
}
