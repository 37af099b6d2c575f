// What a checksum file says of one file (an md5sum list with its SFV, an
// entry of a disc-image catalogue), and the error that ends the reading of
// one that is malformed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "md5/md5.h"
#include "sha/sha1.h"
#include "sha/sha256.h"

namespace pairmend {

struct ListedFile {
  // As the checksum file names it, folders separated by '/' (backslashes
  // read as separators where the format has them so), never empty, never
  // with a NUL byte: in UTF-8 from a DAT, as the list's bytes stand from a
  // list (which on Linux name the file, whatever their encoding). Whether
  // it may be opened (a name outside the list's folder) is decided where
  // it is opened, not here.
  std::string name;
  // A catalogue's group of the entry (a DAT's <game> or <machine>), in
  // whose folder the file may lie; empty for a list.
  std::string group;
  std::optional<uint64_t> size;
  std::optional<uint32_t> crc;
  std::optional<Md5Digest> md5;
  std::optional<Sha1Digest> sha1;
  std::optional<Sha256Digest> sha256;
};

// A checksum file that cannot be read as its format: the message says
// which file and where ("'MD5SUMS', line 3: not a checksum line"), and is
// printed as it stands.
struct SourceError {
  std::string message;
};

}  // namespace pairmend
