// A PAR2 recovery set (Parity Volume Set 2.0) as far as a mend needs it:
// the slice size, each file of the set with its name, length, whole MD5
// and each slice's MD5 and CRC-32, and how many recovery blocks the files
// read hold. The packets come from every .par2 file of the set, in any
// order, repeated or not; a packet whose MD5 does not hold is skipped, as
// par2 skips it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "md5/md5.h"
#include "platform/platform.h"
#include "sources/listed_file.h"

namespace pairmend {

using Par2Id = std::array<uint8_t, 16>;

// A slice's checksums; a file's last slice is checksummed as if filled
// with zero bytes to the slice size.
struct Par2Slice {
  Md5Digest md5{};
  uint32_t crc = 0;
};

struct Par2File {
  Par2Id id{};
  // The Unicode filename packet's name where there is one, else the file
  // description's, in UTF-8, folders separated by '/'.
  std::string name;
  uint64_t length = 0;
  Md5Digest md5{};        // of the whole file
  Md5Digest md5_16k{};    // of its first 16 KiB (of all of it where shorter)
  std::vector<Par2Slice> slices;  // ceil(length / slice_size) of them
};

struct Par2Set {
  Par2Id set_id{};
  uint64_t slice_size = 0;  // a multiple of 4, not 0
  // The recovery set's files in the main packet's order: each with its
  // description and its slices' checksums.
  std::vector<Par2File> files;
  // The distinct exponents of the recovery slice packets found: the
  // blocks par2 can rebuild damaged or missing slices from.
  uint64_t recovery_blocks = 0;
};

// Gathers the packets of a set's files, then makes the set of them.
class Par2Reader {
 public:
  // The packets in `bytes`, one .par2 file's (`quoted_name` names it in
  // the messages). Bytes that are no packet are passed over to the next
  // packet header, as a damaged volume's are.
  void add_bytes(std::span<const uint8_t> bytes, std::string_view quoted_name);
  // The packets of the file at `path`, read in pieces: a recovery
  // volume's slices are counted, not held. An error where it cannot be
  // read.
  std::optional<SourceError> add_file(const OsString& path, std::string_view quoted_name);

  // The set, or why there is none: no packet at all in a file added (not
  // a PAR2 file, or truncated before its first), packets of two recovery
  // sets, no main packet, a file of the set without its description or
  // its slices' checksums, slice checksums that do not fit its length.
  std::variant<Par2Set, SourceError> finish() const;

 private:
  // What the packets gave so far, keyed by the set and file IDs; the
  // reader's own layout.
  struct Gathered;
  std::shared_ptr<Gathered> gathered_;
};

}  // namespace pairmend
