/*
 * Turns one or two checksum files into a single Catalogue, choosing the reader by file ending
 * first and then by content. A PAR2 source gathers the volumes that share its base name; an md5sum
 * list or SFV given alone is paired with its counterpart from the same folder; XML is read as a
 * DAT. Failures travel back as a SourceError in the returned variant, and each step checks for one
 * before it takes the value out. Nothing is kept between calls.
 */
#include "check/catalogue.h"

#include <algorithm>
#include <utility>

#include "check/check_options.h"
#include "engine/quote.h"
#include "sources/checksum_lists.h"
#include "sources/dat_file.h"

namespace pairmend {

namespace {

// A list or a DAT is read whole: the largest DATs published (MAME's) are
// about 300 MB.
constexpr size_t MOST_LIST_BYTES = size_t{1} << 30;

// Index of the first character after the last separator, so 0 means that the path has no folder
// part. For "dir/a.md5" it is 4, which splits the path into "dir/" and "a.md5"; for "/a" it is 1,
// which keeps the root apart from the current folder.
size_t last_separator(const OsString& path) {
  const size_t slash = path.find_last_of(backslash_is_separator() ? OsString{'/', '\\'} : OsString{'/'});
  return slash == OsString::npos ? 0 : slash + 1;
}

OsString last_name(const OsString& path) { return path.substr(last_separator(path)); }

// The separator stays on the result, so callers form a path by plain concatenation, and an empty
// folder gives a bare name.
OsString folder_of(const OsString& path) {
  const size_t at = last_separator(path);
  return at == 0 ? OsString() : path.substr(0, at);
}

// Widens or copies one char at a time, which is right only for ASCII.
OsString os_text(std::string_view ascii) { return OsString(ascii.begin(), ascii.end()); }

std::variant<std::vector<uint8_t>, SourceError> read_whole(const OsString& path) {
  auto read = read_small_file(path, MOST_LIST_BYTES);
  if (auto* error = std::get_if<OsError>(&read)) {
    return SourceError{"cannot read " + quote_path(path) + ": " + os_error_text(*error)};
  }
  return std::move(std::get<std::vector<uint8_t>>(read));
}

// The name without its last `ascii_ending`'s length.
OsString without_ending(const OsString& name, size_t ending) {
  return name.substr(0, name.size() - ending);
}

// A PAR2 set's name: "set" of "set.par2", "set.vol03+04.par2" and
// "set.vol3-4.par2" alike.
OsString set_base(const OsString& name) {
  // 5 is the length of ".par2".
  OsString base = without_ending(name, 5);
  const size_t vol = base.rfind(os_text(".vol"));
  if (vol == OsString::npos) return base;
  const OsString rest = base.substr(vol + 4);
  // Only digits, '+' and '-' after ".vol" mark a volume: "set.vol03+04" gives "set", while
  // "set.volume" and "set.vol" stay whole, being names in their own right.
  const bool numbered = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](auto c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-';
  });
  return numbered ? base.substr(0, vol) : base;
}

std::variant<Catalogue, SourceError> read_par2(const OsString& source) {
  Catalogue catalogue;
  catalogue.kind = SourceKind::par2;
  catalogue.folder = folder_of(source);
  catalogue.quoted_source = quote_path(source);
  // Stands unless the loop below meets the index itself.
  catalogue.par2_index = source;
  const OsString base = set_base(last_name(source));
  // Every .par2 of the set beside SOURCE: its index and its volumes, in
  // name order, so that the messages come in the same order each run.
  std::vector<OsString> names;
  for (const FolderFile& file : folder_files(catalogue.folder)) {
    if (!path_ends_with(file.name, ".par2") || set_base(file.name) != base) continue;
    names.push_back(file.name);
  }
  std::sort(names.begin(), names.end());
  Par2Reader reader;
  bool read_source = false;
  for (const OsString& name : names) {
    const OsString path = catalogue.folder + name;
    if (name == last_name(source)) read_source = true;
    // A name equal to the base once its ending is cut has no volume part, so it is the index: from
    // "set.vol03+04.par2" this finds "set.par2".
    if (without_ending(name, 5) == base) catalogue.par2_index = path;
    if (auto error = reader.add_file(path, quote_path(path))) return std::move(*error);
  }
  // A SOURCE that the listing did not show (a link, a name of odd case).
  if (!read_source) {
    if (auto error = reader.add_file(source, quote_path(source))) return std::move(*error);
  }
  auto set = reader.finish();
  if (auto* error = std::get_if<SourceError>(&set)) return std::move(*error);
  catalogue.par2 = std::move(std::get<Par2Set>(set));
  // Runs over the set in the catalogue, since the local one has been moved from.
  for (const Par2File& file : catalogue.par2->files) {
    ListedFile listed;
    listed.name = file.name;
    listed.size = file.length;
    listed.md5 = file.md5;
    catalogue.files.push_back(std::move(listed));
  }
  return catalogue;
}

// The partner of an md5sum list or an SFV: NAME.sfv beside NAME.md5 (any
// case of the ending), the one .sfv beside MD5SUMS, and NAME.md5 or
// MD5SUMS beside NAME.sfv.
std::variant<OsString, SourceError> find_partner(const OsString& source, bool source_is_sfv) {
  const OsString folder = folder_of(source);
  const OsString name = last_name(source);
  const bool has_ending = path_ends_with(name, source_is_sfv ? ".sfv" : ".md5");
  const OsString base = has_ending ? without_ending(name, 4) : name;
  const std::string_view want = source_is_sfv ? ".md5" : ".sfv";
  std::vector<OsString> same_base;
  std::vector<OsString> any;
  for (const FolderFile& file : folder_files(folder)) {
    // Tested before the ending, because "MD5SUMS" has none and the next line would skip it.
    if (source_is_sfv && file.name == os_text("MD5SUMS")) any.push_back(file.name);
    if (!path_ends_with(file.name, want)) continue;
    if (without_ending(file.name, 4) == base) same_base.push_back(file.name);
    if (!source_is_sfv) any.push_back(file.name);
  }
  // Several names can share the base, so sorting makes the choice independent of the order of the
  // listing.
  std::sort(same_base.begin(), same_base.end());
  if (!same_base.empty()) return folder + same_base.front();
  // The looser match needs exactly one candidate. A list named MD5SUMS takes a lone "b.sfv", but
  // "a.md5" does not, since its own name says which SFV it wants.
  if (any.size() == 1 && (source_is_sfv || !has_ending)) return folder + any.front();
  const OsString looked_for = folder + base + os_text(want);
  return SourceError{std::string("no ") + (source_is_sfv ? "md5sum list" : "SFV") + " beside " +
                     quote_path(source) + ": looked for " + quote_path(looked_for) +
                     (source_is_sfv ? " and 'MD5SUMS'" : "") + "; or name it as a second source"};
}

std::variant<Catalogue, SourceError> read_lists(const OsString& md5_path, const OsString& sfv_path) {
  Catalogue catalogue;
  catalogue.kind = SourceKind::lists;
  // Listed names are resolved against the md5sum list's folder, even when the SFV was named from
  // another one.
  catalogue.folder = folder_of(md5_path);
  catalogue.quoted_source = quote_path(md5_path) + " and " + quote_path(sfv_path);
  auto md5_text = read_whole(md5_path);
  if (auto* error = std::get_if<SourceError>(&md5_text)) return std::move(*error);
  auto sfv_text = read_whole(sfv_path);
  if (auto* error = std::get_if<SourceError>(&sfv_text)) return std::move(*error);
  auto md5_list = read_md5_list(std::get<std::vector<uint8_t>>(md5_text), quote_path(md5_path));
  if (auto* error = std::get_if<SourceError>(&md5_list)) return std::move(*error);
  auto sfv = read_sfv(std::get<std::vector<uint8_t>>(sfv_text), quote_path(sfv_path));
  if (auto* error = std::get_if<SourceError>(&sfv)) return std::move(*error);
  catalogue.files = join_lists(std::move(std::get<std::vector<ListedFile>>(md5_list)),
                               std::move(std::get<std::vector<ListedFile>>(sfv)));
  return catalogue;
}

}  // namespace

// Needs at least one source, as the first is taken unchecked.
std::variant<Catalogue, SourceError> read_catalogue(std::span<const OsString> sources) {
  const OsString& source = sources[0];
  if (sources.size() == 2) {
    const bool first_is_sfv = path_ends_with(sources[0], ".sfv");
    // Equal answers mean two SFVs or none; with exactly one, the order in which they were named
    // does not matter.
    if (first_is_sfv == path_ends_with(sources[1], ".sfv")) {
      return SourceError{"the two sources must be an md5sum list (.md5) and an SFV (.sfv)"};
    }
    return first_is_sfv ? read_lists(sources[1], sources[0]) : read_lists(sources[0], sources[1]);
  }
  if (path_ends_with(source, ".par2")) return read_par2(source);
  auto text = read_whole(source);
  if (auto* error = std::get_if<SourceError>(&text)) return std::move(*error);
  const std::vector<uint8_t>& bytes = std::get<std::vector<uint8_t>>(text);
  // The length is given because the magic holds a zero byte, at which a plain literal would end
  // after 4 characters.
  constexpr std::string_view PAR2_MAGIC{"PAR2\0PKT", 8};
  if (bytes.size() >= PAR2_MAGIC.size() &&
      std::equal(PAR2_MAGIC.begin(), PAR2_MAGIC.end(), bytes.begin())) {
    // Reached by a PAR2 file whose name lacks the ending.
    return read_par2(source);
  }
  if (looks_like_xml(bytes)) {
    Catalogue catalogue;
    catalogue.kind = SourceKind::dat;
    catalogue.folder = folder_of(source);
    catalogue.quoted_source = quote_path(source);
    auto entries = read_dat(bytes, catalogue.quoted_source);
    if (auto* error = std::get_if<SourceError>(&entries)) return std::move(*error);
    catalogue.files = std::move(std::get<std::vector<ListedFile>>(entries));
    return catalogue;
  }
  // Whatever is neither PAR2 nor XML is taken for a list, and for an md5sum list unless its name
  // ends in ".sfv".
  const bool is_sfv = path_ends_with(source, ".sfv");
  auto partner = find_partner(source, is_sfv);
  if (auto* error = std::get_if<SourceError>(&partner)) return std::move(*error);
  const OsString& other = std::get<OsString>(partner);
  return is_sfv ? read_lists(other, source) : read_lists(source, other);
}

}  // namespace pairmend
