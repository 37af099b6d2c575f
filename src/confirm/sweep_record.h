// A sweep's state as bytes, for a file that outlives the run: a format
// version, what it belongs to, the state, and a checksum over all of it;
// and the record's name and largest size. A record that is truncated,
// corrupt, of another version, or for another file, other targets or
// another pass's or damage's shape reads as none, so that damage or a stale record is
// never taken for a saved sweep. One that reads may still have been
// written by anything: a resumed sweep's matches are confirmed again
// (confirm/sweep.h: confirm_matches_again).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "md5/md5.h"
#include "confirm/sweep_state.h"

namespace pairmend {

// Raised whenever the record's layout changes, so that a record of another
// layout reads as none: 2 holds four found bytes a lane, where 1 held two;
// 3 the shape of damage, the window and the matches before it; 4 the
// order of the confirmation, the group under way, and whether the search
// is over.
inline constexpr uint32_t SWEEP_RECORD_VERSION = 4;

// What a saved sweep is for: the file as its first read found it (its
// length, time of change and CRC-32, not its name, so that a file moved
// elsewhere still continues), the targets, the pass's shape, and the shape
// of damage searched (a DamageShape, and the narrower one searched
// before, or NO_SHAPE), so that a search of one shape never continues as
// another's.
struct SweepKey {
  uint64_t length = 0;
  int64_t modified = 0;
  uint32_t file_crc = 0;
  uint32_t target_crc = 0;
  Md5Digest target_md5{};
  uint64_t chunk_bytes = 0;
  uint64_t spacing = 0;
  // Each a byte in the record; 32 bits here, so that the key has no
  // padding: pairmend-mpi's rank 0 sends it to the others as bytes.
  uint32_t shape = 0;
  uint32_t searched = NO_SHAPE;
  // The order of the confirmation: every candidate (ALL_CANDIDATES), or
  // groups from the end until a repair (FIRST_REPAIR), whose states are
  // of groups. A byte in the record; 64 bits here for the padding.
  uint64_t order = ALL_CANDIDATES;

  static constexpr uint64_t ALL_CANDIDATES = 0;
  static constexpr uint64_t FIRST_REPAIR = 1;

  static constexpr uint32_t NO_SHAPE = 0xFF;
  friend bool operator==(const SweepKey&, const SweepKey&) = default;
};

std::vector<uint8_t> encode_sweep(const SweepKey& key, const SweepState& state);

// The state of a record for `key`, or none. Checks the record's own
// integrity and its points' and lanes' order; whether it fits the
// candidates is state_fits's.
std::optional<SweepState> decode_sweep(std::span<const uint8_t> record, const SweepKey& key);

// The name of the state of the job `key`: 32 hexadecimal digits, the same
// for the same file and targets wherever the file is.
std::string sweep_name(const SweepKey& key);

// The largest record read: 32 bytes a candidate, and a 50 GB image has
// about 400,000 candidates (12 MB); a file far larger is none of ours.
inline constexpr size_t SWEEP_RECORD_MOST = size_t{1} << 30;

}  // namespace pairmend
