// The burst scan: every correction of up to four adjacent bytes that gives
// a file its target CRC-32, in one pass over the offsets, without a
// pattern table.
//
// Byte i of a 32-bit error word e (bits 8i to 8i + 7) XORed into byte
// o + i of a file of L bytes changes the CRC-32 by e * x^(32 + 8(L - 4 - o))
// mod P, with e read as a residue in the reflected form: its bit k is the
// coefficient of x^(31 - k), the power that bit k has in the file's
// polynomial, counted from byte o + 3. The product is invertible, so at
// each offset exactly one word explains the syndrome S (the target CRC
// XOR the file's):
//
//   E(o) = S * x^(8(o - L)),   and so   E(o + 1) = E(o) * x^8,
//
// one zero-byte step from one offset to the next. A burst of at most k
// bytes starting at o gives the file its target exactly when E(o)'s bytes
// from the k-th on are zero, and those past the file's end too. Each
// correction shows at several offsets (a changed byte b at o is E(o) =
// b, and also E(o - 1) = b << 8, ...), so each shape keeps one of them:
// see Burst. A zero syndrome has no candidate, since the zero word is no
// correction; the file already has its target.
//
// Each task walks its offsets on BURST_CHAINS chains in lockstep, so that
// their dependent table steps overlap instead of waiting on one another.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "parallel/work_counter.h"
#include "parallel/worker_pool.h"
#include "records/burst.h"

namespace pairmend {

// Which candidates a scan gives: all of `shape`'s, or, where `searched`
// names a narrower shape whose candidates the caller already has, only the
// corrections of `shape` that are not also `searched`'s. So `adjacent`
// after `pair` costs the odd offsets alone: a correction at an even offset,
// or of a single byte, is already a pair.
struct BurstQuery {
  DamageShape shape = DamageShape::pair;
  std::optional<DamageShape> searched;
};

// Offsets per task. A task writes a record at each of its offsets, kept
// or not, so its part of the list is a record per offset: 1 MiB, still in
// the caches while the task moves its chains' records together. Its start
// costs up to 32 products modulo P (E at its first offset): measured a
// tenth of the time of `pair`'s fastest task at this size, a quarter at
// 16 Ki offsets.
inline constexpr uint64_t BURST_CHUNK = 0x10000;

// Chains per task. A step's latency is about that of one load from L1, and
// each offset costs some ten instructions besides, so four chains keep the
// processor busy: two, six and eight measured 10 to 25% slower for
// `up_to_4` (on an AMD EPYC, Zen 3), the latter two with their chains'
// state no longer all in registers.
inline constexpr unsigned BURST_CHAINS = 4;

// The candidates at the offsets [start, stop) of a file of `len` bytes
// (start <= stop <= len), on the calling thread: written ascending to
// out[0, n), and n returned. `out` has room for stop - start records, all
// of which it may write. Stops on a query whose `searched` is not narrower
// than its shape, or on a range outside the file.
size_t scan_burst_range(uint64_t start, uint64_t stop, uint64_t len, uint32_t syndrome,
                        BurstQuery query, Burst* out);

// The candidates at the offsets [begin, end) of a file of `len` bytes,
// ascending, into `found` (what it held is replaced), in tasks of
// BURST_CHUNK offsets on the pool, joined in order. `progress`, where
// given, counts the offsets done.
//
// The tasks go in rounds of four per worker (at least sixteen), each
// writing a record per offset into `found` where its offsets are, behind
// the candidates of the rounds before. So `found` holds up to one round's
// records beyond its candidates while it runs, which it keeps from one call
// to the next: a caller takes a dense shape (`up_to_4` has a candidate at
// nearly every offset) window by window into the same list, and no pages
// are asked of the system again for each window. A new list per window
// measured 1.3 to 1.7 times slower on one thread, and one per task 2.5
// times, most of it in page faults.
void scan_bursts(uint64_t len, uint32_t syndrome, BurstQuery query, uint64_t begin, uint64_t end,
                 std::vector<Burst>& found, WorkerPool& pool = default_worker_pool(),
                 WorkCounter* progress = nullptr);

// The same, into a new list: for the sparse shapes, or a range of one
// round or so.
std::vector<Burst> scan_bursts(uint64_t len, uint32_t syndrome, BurstQuery query, uint64_t begin,
                               uint64_t end, WorkerPool& pool = default_worker_pool(),
                               WorkCounter* progress = nullptr);

}  // namespace pairmend
