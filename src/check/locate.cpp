#include "check/locate.h"

#include <variant>

#include "check/check_texts.h"
#include "engine/quote.h"

namespace pairmend {

namespace {

// A file that may stand for an entry: given as a FILE or lying in a
// FOLDER given.
struct Offered {
  OsString path;
  std::string name;  // its last name, in UTF-8; empty where it is none
  std::optional<uint64_t> size;
  bool given = false;  // a FILE, which may stand for a name outside the folder
};

std::string last_part(std::string_view name) {
  const size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::optional<uint64_t> size_of(const OsString& path) {
  auto opened = open_input_file(path);
  auto* file = std::get_if<InputFile>(&opened);
  if (!file) return std::nullopt;
  auto facts = file_facts(*file);
  const auto* known = std::get_if<FileFacts>(&facts);
  if (!known || !known->rereadable) return std::nullopt;
  return known->size;
}

std::string last_name_text(const OsString& path) {
  const size_t slash = path.find_last_of(backslash_is_separator() ? OsString{'/', '\\'} : OsString{'/'});
  return to_unicode(slash == OsString::npos ? path : path.substr(slash + 1)).value_or(std::string());
}

std::vector<Offered> offered_files(std::span<const OsString> places) {
  std::vector<Offered> offered;
  for (const OsString& place : places) {
    if (is_folder(place)) {
      for (const FolderFile& file : folder_files(place)) {
        const std::optional<std::string> name = to_unicode(file.name);
        if (!name) continue;  // no name a list could give
        const OsString path = path_under(place, *name);
        offered.push_back({path, *name, size_of(path), false});
      }
    } else {
      offered.push_back({place, last_name_text(place), size_of(place), true});
    }
  }
  return offered;
}

bool exists_as_file(const OsString& path) { return path_exists(path) && !is_folder(path); }

}  // namespace

bool stays_in_folder(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // A drive ("C:x", "C:/x"), which a list made on Windows may hold.
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == ".." ) return false;
    start = end + 1;
  }
  return true;
}

std::vector<Located> locate_files(const Catalogue& catalogue, std::span<const OsString> places) {
  std::vector<Located> located(catalogue.files.size());
  std::vector<Offered> offered = offered_files(places);
  std::vector<bool> taken(offered.size(), false);
  // First every entry found in the source's folder, then those given by
  // name, and by size last: a renamed dump is what is left over.
  std::vector<bool> outside(catalogue.files.size(), false);
  for (size_t i = 0; i < catalogue.files.size(); ++i) {
    const ListedFile& listed = catalogue.files[i];
    if (!stays_in_folder(listed.name) ||
        (!listed.group.empty() && !stays_in_folder(listed.group))) {
      outside[i] = true;
      continue;
    }
    std::vector<OsString> tries;
    if (!listed.group.empty()) tries.push_back(path_under(catalogue.folder, listed.group + "/" + listed.name));
    tries.push_back(path_under(catalogue.folder, listed.name));
    for (const OsString& path : tries) {
      if (exists_as_file(path)) {
        located[i].path = path;
        break;
      }
    }
  }
  const auto take = [&](size_t i, size_t j) {
    located[i].path = offered[j].path;
    taken[j] = true;
  };
  for (size_t i = 0; i < catalogue.files.size(); ++i) {
    if (located[i].path) continue;
    const std::string name = last_part(catalogue.files[i].name);
    for (size_t j = 0; j < offered.size(); ++j) {
      // A name outside the folder stands only for a FILE given.
      if (taken[j] || offered[j].name != name || (outside[i] && !offered[j].given)) continue;
      take(i, j);
      break;
    }
  }
  for (size_t i = 0; i < catalogue.files.size(); ++i) {
    const ListedFile& listed = catalogue.files[i];
    if (located[i].path || outside[i] || !listed.size) continue;
    std::optional<size_t> only;
    size_t count = 0;
    for (size_t j = 0; j < offered.size(); ++j) {
      if (taken[j] || offered[j].size != listed.size) continue;
      ++count;
      only = j;
    }
    if (count == 1) take(i, *only);
  }
  for (size_t i = 0; i < catalogue.files.size(); ++i) {
    const ListedFile& listed = catalogue.files[i];
    if (located[i].path) continue;
    if (outside[i]) {
      located[i].outside = true;
      continue;
    }
    // A catalogue's set kept in an archive of its game's name, as ROM
    // managers keep them.
    if (!listed.group.empty()) {
      for (const std::string_view ending : {".zip", ".7z"}) {
        const OsString archive = path_under(catalogue.folder, listed.group + std::string(ending));
        if (exists_as_file(archive)) {
          located[i].reason = check_in_archive(quote_path(archive));
          break;
        }
      }
    }
  }
  return located;
}

}  // namespace pairmend
