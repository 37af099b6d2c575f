#include "search/burst_scan.h"

#include <algorithm>
#include <array>
#include <utility>

#include "crc/poly.h"
#include "platform/fatal.h"
#include "platform/texts.h"

namespace pairmend {

namespace {

// Which error words an offset keeps, at one parity of the offset: those
// spanning more than `least` bytes and at most `most` (the span of a word
// runs to its highest non-zero byte), with a non-zero low byte where
// `need_low` (a burst starts at its first changed byte), but for a word of
// at most two bytes where `pair_form` (at an even offset, a correction
// within the aligned pair stands there, as `pair` has it). least = 4 keeps
// none.
struct Rule {
  bool need_low;
  unsigned most;
  unsigned least;
  bool pair_form = false;
};

// The rules of even and odd offsets: `pair` keeps only even ones, and
// "after pair" keeps the two-byte bursts only at odd ones.
struct Rules {
  Rule even;
  Rule odd;
};

constexpr bool keeps(Rule rule, uint32_t e) {
  const uint64_t word = e;  // 64 bits, so that a shift by 32 is defined: zero
  return (!rule.need_low || (e & 0xFF) != 0 || (rule.pair_form && (e >> 16) == 0)) &&
         (word >> (8 * rule.most)) == 0 && (word >> (8 * rule.least)) != 0;
}

constexpr Rules rules_for(DamageShape shape, std::optional<DamageShape> searched) {
  if (shape == DamageShape::pair) return {{false, 2, 0}, {false, 2, 4}};
  const unsigned most = shape_width(shape);
  // A correction within an aligned pair stands at the pair's even offset,
  // as in `pair`, so that it prints as pairmend prints it: an odd byte
  // alone is its pair's.
  if (!searched) return {{true, most, 0, true}, {true, most, 1}};
  // A single byte lies in an aligned pair, and so does a two-byte burst at
  // an even offset.
  if (*searched == DamageShape::pair) return {{true, most, 2}, {true, most, 1}};
  const unsigned least = shape_width(*searched);
  return {{true, most, least}, {true, most, least}};
}

static_assert(keeps(rules_for(DamageShape::pair, {}).even, 0x0000BB00u), "an odd byte alone");
static_assert(!keeps(rules_for(DamageShape::pair, {}).odd, 0x000000BBu));
static_assert(!keeps(rules_for(DamageShape::pair, {}).even, 0), "the zero word is no correction");
static_assert(keeps(rules_for(DamageShape::adjacent, {}).even, 0x0000BB00u) &&
                  !keeps(rules_for(DamageShape::adjacent, {}).odd, 0x000000BBu),
              "an odd byte alone stands at its pair's offset");
static_assert(!keeps(rules_for(DamageShape::up_to_3, {}).even, 0x00CCBB00u),
              "kept at the offset after, where it starts");
static_assert(keeps(rules_for(DamageShape::up_to_4, {}).odd, 0xDD0000AAu));
static_assert(keeps(rules_for(DamageShape::up_to_3, DamageShape::pair).odd, 0x0000BBAAu) &&
              !keeps(rules_for(DamageShape::up_to_3, DamageShape::pair).even, 0x0000BBAAu));
static_assert(keeps(rules_for(DamageShape::up_to_4, DamageShape::up_to_3).even, 0xDD0000AAu) &&
              !keeps(rules_for(DamageShape::up_to_4, DamageShape::up_to_3).even, 0x00CC00AAu));

// Whether the word's bytes past the file's end are zero, at an offset
// whose word does not lie whole in the file (len - o < 4).
bool within_file(uint32_t e, uint64_t o, uint64_t len) {
  return (uint64_t{e} >> (8 * (len - o))) == 0;
}

// The chains, from the even offset `first`, each over `per` consecutive
// pairs of offsets, in lockstep; e is E(first). Chain c writes a record at
// every offset it passes into its own slice of `slices`, 2 * per long,
// and moves on past it only when the record is kept, so that no branch
// waits on the test; ends[c] is where its kept records end. The chains are
// unrolled by index so that each chain's word and pointer stay in
// registers.
template <Rules R, size_t... Chain>
void walk_chains(std::index_sequence<Chain...>, uint64_t first, uint64_t per, uint32_t e,
                 Burst* slices, std::array<Burst*, sizeof...(Chain)>& ends) {
  constexpr size_t N = sizeof...(Chain);
  uint32_t v[N] = {mul_x8n(e, 2 * per * Chain)...};
  Burst* out[N] = {(slices + 2 * per * Chain)...};
  const uint64_t base[N] = {(first + 2 * per * Chain)...};
  for (uint64_t i = 0; i < per; ++i) {
    (
        [&] {
          const uint64_t o = base[Chain] + 2 * i;
          *out[Chain] = {o, v[Chain]};
          out[Chain] += keeps(R.even, v[Chain]);
          if constexpr (R.odd.least < 4) {
            v[Chain] = zero_byte_step(v[Chain]);
            *out[Chain] = {o + 1, v[Chain]};
            out[Chain] += keeps(R.odd, v[Chain]);
            v[Chain] = zero_byte_step(v[Chain]);
          } else {
            // Nothing at odd offsets: both steps at once, from two
            // independent lookups.
            v[Chain] = x16_step(v[Chain]);
          }
        }(),
        ...);
  }
  ((ends[Chain] = out[Chain]), ...);
}

// The candidates of [start, stop) into out[0, n), returning n. Every
// offset writes a record at out[n] and keeps it or not, so n never passes
// the offsets done: out needs room for stop - start records.
template <Rules R>
size_t scan_range(uint64_t start, uint64_t stop, uint64_t len, uint32_t syndrome, Burst* out) {
  size_t n = 0;
  uint64_t o = start;
  uint32_t e = div_x8n(syndrome, len - start);
  // One offset at a time, with the file's end in view: an odd first offset,
  // the pairs left over after an even split, and the last three offsets of
  // the file.
  const auto one = [&] {
    out[n] = {o, e};
    n += keeps(o % 2 == 0 ? R.even : R.odd, e) && (len - o >= 4 || within_file(e, o, len));
    e = zero_byte_step(e);
    ++o;
  };
  // The chains take the even-aligned pairs of offsets whose words lie
  // whole in the file.
  const uint64_t whole_stop = std::min(stop, len >= 4 ? len - 3 : 0);
  if (o < whole_stop && o % 2 != 0) one();
  const uint64_t pairs = whole_stop > o ? (whole_stop - o) / 2 : 0;
  constexpr size_t N = BURST_CHAINS;
  if (const uint64_t per = pairs / N; per > 0) {
    Burst* const slices = out + n;
    std::array<Burst*, N> ends;
    walk_chains<R>(std::make_index_sequence<N>(), o, per, e, slices, ends);
    // Each chain's offsets precede the next chain's, so its records follow
    // the previous chain's, moved down over the gap (in cache still).
    Burst* kept_end = ends[0];
    for (size_t c = 1; c < N; ++c) kept_end = std::copy(slices + 2 * per * c, ends[c], kept_end);
    n = static_cast<size_t>(kept_end - out);
    e = mul_x8n(e, 2 * per * N);
    o += 2 * per * N;
  }
  while (o < stop) one();
  return n;
}

using RangeScan = size_t (*)(uint64_t, uint64_t, uint64_t, uint32_t, Burst*);

// The scan of each query, its rules fixed at compile time.
RangeScan range_scan_for(BurstQuery query) {
  using enum DamageShape;
  check(!query.searched || *query.searched < query.shape, BURST_QUERY_MESSAGE);
  if (!query.searched) {
    switch (query.shape) {
      case pair:
        return scan_range<rules_for(pair, {})>;
      case adjacent:
        return scan_range<rules_for(adjacent, {})>;
      case up_to_3:
        return scan_range<rules_for(up_to_3, {})>;
      case up_to_4:
        return scan_range<rules_for(up_to_4, {})>;
    }
  }
  switch (query.shape) {
    case adjacent:
      return scan_range<rules_for(adjacent, pair)>;
    case up_to_3:
      return *query.searched == pair ? scan_range<rules_for(up_to_3, pair)>
                                     : scan_range<rules_for(up_to_3, adjacent)>;
    case up_to_4:
      if (*query.searched == pair) return scan_range<rules_for(up_to_4, pair)>;
      return *query.searched == adjacent ? scan_range<rules_for(up_to_4, adjacent)>
                                         : scan_range<rules_for(up_to_4, up_to_3)>;
    default:
      fatal_stop(BURST_QUERY_MESSAGE);
  }
}

}  // namespace

size_t scan_burst_range(uint64_t start, uint64_t stop, uint64_t len, uint32_t syndrome,
                        BurstQuery query, Burst* out) {
  check(start <= stop && stop <= len, BURST_RANGE_MESSAGE);
  return range_scan_for(query)(start, stop, len, syndrome, out);
}

void scan_bursts(uint64_t len, uint32_t syndrome, BurstQuery query, uint64_t begin, uint64_t end,
                 std::vector<Burst>& found, WorkerPool& pool, WorkCounter* progress) {
  check(begin <= end && end <= len, BURST_RANGE_MESSAGE);
  const RangeScan scan = range_scan_for(query);
  if (progress) progress->set_total(end - begin);
  // Tasks end at the multiples of BURST_CHUNK, wherever the range begins,
  // so that every range splits the file's offsets the same way. They go in
  // rounds of a few per worker, each task writing into the list at its own
  // offsets' places, behind the candidates of the rounds before; then its
  // records are moved down behind the previous task's. So the list needs
  // room for one round's offsets beyond the candidates, and grows (and is
  // cleared by resize) only where it has none.
  const uint64_t round = BURST_CHUNK * std::max<uint64_t>(16, 4 * uint64_t{pool.thread_count()});
  size_t kept = 0;
  for (uint64_t round_begin = begin; round_begin < end;) {
    const uint64_t round_end = round_begin + std::min(end - round_begin, round - round_begin % BURST_CHUNK);
    const size_t base = kept;
    if (found.size() < base + (round_end - round_begin)) found.resize(base + (round_end - round_begin));
    const uint64_t first_task = round_begin / BURST_CHUNK;
    const auto tasks = static_cast<size_t>((round_end - 1) / BURST_CHUNK - first_task + 1);
    std::vector<std::pair<size_t, size_t>> parts(tasks);  // where each task's records are, and how many
    pool.run(tasks, [&](size_t i) {
      const uint64_t task_start = (first_task + i) * BURST_CHUNK;
      const uint64_t start = std::max(round_begin, task_start);
      const uint64_t stop = task_start + std::min(round_end - task_start, BURST_CHUNK);
      const size_t at = base + static_cast<size_t>(start - round_begin);
      parts[i] = {at, scan(start, stop, len, syndrome, found.data() + at)};
      count_work(progress, stop - start);
    });
    // In order of the tasks, so ascending.
    for (const auto& [at, count] : parts) {
      if (at != kept) std::copy(found.data() + at, found.data() + at + count, found.data() + kept);
      kept += count;
    }
    round_begin = round_end;
  }
  found.resize(kept);
}

std::vector<Burst> scan_bursts(uint64_t len, uint32_t syndrome, BurstQuery query, uint64_t begin,
                               uint64_t end, WorkerPool& pool, WorkCounter* progress) {
  std::vector<Burst> found;
  scan_bursts(len, syndrome, query, begin, end, found, pool, progress);
  return found;
}

}  // namespace pairmend
