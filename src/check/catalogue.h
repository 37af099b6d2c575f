// What SOURCE lists: a PAR2 set (every .par2 file of it beside SOURCE), a
// DAT, or an md5sum list with its SFV (the other found beside it by name,
// or named as the second source); each listed file with what is known of
// it, and the folder its names are relative to.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "sources/listed_file.h"
#include "sources/par2_set.h"

namespace pairmend {

enum class SourceKind { par2, dat, lists };

struct Catalogue {
  SourceKind kind = SourceKind::lists;
  // Where the listed names start: SOURCE's folder, empty for the current one.
  OsString folder;
  // The checksum files read, quoted, for the messages.
  std::string quoted_source;
  // For a PAR2 set, each file of the set as a listed file (its name, size
  // and MD5), and the set, whose files are in the same order.
  std::vector<ListedFile> files;
  std::optional<Par2Set> par2;
  // The set's index file (NAME.par2) where it is beside SOURCE, else
  // SOURCE: what par2 repair is given.
  OsString par2_index;
};

// The checksum files named: one SOURCE, or an md5sum list and an SFV.
std::variant<Catalogue, SourceError> read_catalogue(std::span<const OsString> sources);

}  // namespace pairmend
