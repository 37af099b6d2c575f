#include "search/scan.h"

#include <algorithm>
#include <array>
#include <utility>

#include "crc/poly.h"
#include "platform/fatal.h"
#include "platform/texts.h"

namespace pairmend {

namespace {

// The rare probe that the filter could not settle: a full lookup, and the
// candidate if there is one.
void record(const PatternTable& table, uint32_t shifted_syndrome, uint64_t offset,
            std::vector<Candidate>& found) {
  if (const auto pattern = table.find(shifted_syndrome)) found.push_back({offset, *pattern});
}

// One chain over `pairs` even offsets from `first`, whose shifted syndrome
// is v: for the pairs left over after an even split, and tasks too short
// to split.
void walk_chain(uint64_t first, uint64_t pairs, uint32_t v, const PatternTable& table,
                std::vector<Candidate>& found) {
  const auto filter = table.filter();
  for (uint64_t i = 0; i < pairs; ++i) {
    if (filter.may_contain(v)) [[unlikely]] record(table, v, first + 2 * i, found);
    v = x16_step(v);
  }
}

// Steps of all chains between lookups of what the filter let through.
constexpr uint32_t BLOCK = 256;

// The even offsets first, first + 2, ... (`pairs` of them) split among
// SCAN_CHAINS chains in lockstep; `start` is the offset whose shifted
// syndrome comes first. The chains are unrolled by index so that each
// shifted syndrome stays in a register of its own.
template <size_t... Chain>
std::vector<Candidate> walk_chains(std::index_sequence<Chain...>, uint64_t first, uint64_t start,
                                   uint64_t pairs, uint32_t syndrome, const PatternTable& table) {
  constexpr size_t N = sizeof...(Chain);
  std::array<std::vector<Candidate>, N> found;
  const uint64_t per = pairs / N;
  if (per == 0) {
    walk_chain(first, pairs, mul_x8n(syndrome, start), table, found[0]);
    return std::move(found[0]);
  }
  uint32_t v[N] = {mul_x8n(syndrome, start + 2 * per * Chain)...};
  const auto filter = table.filter();
  // A probe the filter cannot settle is only noted, and looked up after
  // the block: with no call inside the loop, nothing there has to survive
  // one, so the compiler keeps all of the loop's state in registers.
  struct Pending {
    uint32_t shifted_syndrome;
    uint32_t step;  // chain * BLOCK + step within the block
  };
  std::array<Pending, N * BLOCK> pending;
  for (uint64_t done = 0; done < per; done += BLOCK) {
    const auto steps = static_cast<uint32_t>(std::min<uint64_t>(BLOCK, per - done));
    size_t noted = 0;
    for (uint32_t j = 0; j < steps; ++j) {
      (
          [&] {
            if (filter.may_contain(v[Chain])) [[unlikely]] {
              pending[noted++] = {v[Chain], static_cast<uint32_t>(Chain * BLOCK) + j};
            }
            v[Chain] = x16_step(v[Chain]);
          }(),
          ...);
    }
    for (size_t k = 0; k < noted; ++k) {
      const size_t chain = pending[k].step / BLOCK;
      const uint64_t i = done + pending[k].step % BLOCK;
      record(table, pending[k].shifted_syndrome, first + 2 * (per * chain + i), found[chain]);
    }
  }
  // The last chain goes on over the pairs that did not divide evenly.
  walk_chain(first + 2 * per * N, pairs - per * N, v[N - 1], table, found[N - 1]);
  // Each chain's offsets precede the next chain's, so concatenation keeps
  // the candidates ascending.
  for (size_t c = 1; c < N; ++c) found[0].insert(found[0].end(), found[c].begin(), found[c].end());
  return std::move(found[0]);
}

}  // namespace

std::vector<Candidate> scan_task(uint64_t start, uint64_t len, uint32_t syndrome,
                                 const PatternTable& table) {
  check(start <= UINT64_MAX - SCAN_CHUNK, SCAN_TASK_OVERFLOW_MESSAGE);
  const uint64_t end = std::min(len, start + SCAN_CHUNK);
  // Task starts and the length are even, so offsets come in (even, odd)
  // pairs, and only the even one of each pair is looked up.
  const uint64_t first = start & ~uint64_t{1};
  const uint64_t pairs = end > first ? (end - first + 1) / 2 : 0;
  return walk_chains(std::make_index_sequence<SCAN_CHAINS>(), first, start, pairs, syndrome, table);
}

std::vector<Candidate> scan_offsets(uint64_t len, uint32_t syndrome, const PatternTable& table,
                                    WorkerPool& pool, WorkCounter* progress) {
  // Task starts are the multiples of SCAN_CHUNK below len - 1.
  const uint64_t tasks = (len - 2) / SCAN_CHUNK + 1;
  if (progress) progress->set_total(len);
  return ordered_parallel_loop<Candidate>(pool, static_cast<size_t>(tasks), [&](size_t i) {
    const uint64_t start = uint64_t{i} * SCAN_CHUNK;
    std::vector<Candidate> found = scan_task(start, len, syndrome, table);
    count_work(progress, std::min(len, start + SCAN_CHUNK) - start);
    return found;
  });
}

std::vector<Candidate> scan_any_length(uint64_t len, uint32_t syndrome, WorkerPool& pool,
                                       WorkCounter* progress) {
  if (len % 2 == 0) return scan_offsets(len, syndrome, build_pattern_table(len), pool, progress);
  const uint64_t even = len + 1;
  std::vector<Candidate> found =
      scan_offsets(even, mul_x8n(syndrome, 1), build_pattern_table(even), pool, progress);
  if (!found.empty() && found.back().offset == len - 1 && (found.back().pattern >> 8) != 0) {
    found.pop_back();
  }
  return found;
}

}  // namespace pairmend
