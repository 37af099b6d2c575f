// A PAR2 recovery set (Parity Volume Set 2.0) as far as a mend needs it:
// the slice size, each file of the set with its name, length, whole MD5
// and each slice's MD5 and CRC-32, and how many recovery blocks the files
// read hold. The packets come from every .par2 file of the set, in any
// order, repeated or not; a packet whose MD5 does not hold is skipped, as
// par2 skips it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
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
  // The distinct exponents of the set's recovery slice packets found, of
  // its slice size (their MD5 is not checked): the blocks par2 can
  // rebuild damaged or missing slices from.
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
  // sets, two packets of one kind and key that differ, no main packet, a
  // main packet whose slice size or file count cannot be, a file of the
  // set without its description or its slices' checksums, slice checksums
  // that do not fit its length.
  std::variant<Par2Set, SourceError> finish() const;

 private:
  // A packet whose MD5 holds: all after its header, and the file it came
  // from first, which the messages about it name.
  struct Kept {
    std::vector<uint8_t> body;
    std::string file;
  };
  // What the packets of one recovery set gave so far.
  struct Gathered {
    bool verified = false;  // false while it has only recovery slices, which are not checked
    // The file of its first packet whose MD5 holds, and its place among
    // the files added.
    std::string first_file;
    size_t first_order = 0;
    std::optional<Kept> main;
    std::map<Par2Id, Kept> descriptions, slice_sums, unicode_names;  // by file ID
    std::optional<SourceError> conflict;  // the first two packets of one key that differ
    // The exponents of its recovery slices by the packets' length, which
    // finish() checks against the slice size.
    std::map<uint64_t, std::set<uint32_t>> recovery;
  };
  struct Added {
    std::string quoted_name;
    bool packets = false;  // whether any packet was found in it
  };

  // The packets of one file, the bytes in memory or the file read.
  template <typename Window>
  void scan_file(Window& window, std::string_view quoted_name);
  void take_packet(std::span<const uint8_t> packet, std::string_view quoted_name);
  void take_recovery(std::span<const uint8_t> head, uint64_t length);
  // The files added, as the messages about all of them name them.
  std::string files_named() const;

  std::map<Par2Id, Gathered> sets_;
  std::vector<Added> files_;
};

}  // namespace pairmend
