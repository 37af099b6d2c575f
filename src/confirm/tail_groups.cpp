#include "confirm/tail_groups.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pairmend {

std::vector<TailCell> tail_cells(std::span<const Burst> candidates, uint64_t begin, uint64_t len,
                                 uint64_t chunk_bytes, uint64_t spacing, size_t most_cells) {
  std::vector<TailCell> cells;
  if (candidates.empty() || len == 0) return cells;
  const uint64_t first_chunk = std::min(begin, candidates.front().offset) / chunk_bytes;
  const uint64_t last_chunk = candidates.back().offset / spacing * spacing / chunk_bytes;
  const uint64_t chunks = last_chunk - first_chunk + 1;
  const uint64_t most = std::max<uint64_t>(1, most_cells);
  const uint64_t per_cell = (chunks + most - 1) / most;
  const uint64_t count = (chunks + per_cell - 1) / per_cell;
  cells.resize(static_cast<size_t>(count));
  for (uint64_t k = 0; k < count; ++k) {
    cells[static_cast<size_t>(k)].start = (first_chunk + k * per_cell) * chunk_bytes;
  }
  for (const Burst& c : candidates) {
    const uint64_t checkpoint = c.offset / spacing * spacing;
    const uint64_t k = (checkpoint / chunk_bytes - first_chunk) / per_cell;
    TailCell& cell = cells[static_cast<size_t>(k)];
    ++cell.candidates;
    cell.work += len - checkpoint;
  }
  return cells;
}

namespace {

// A group of `candidates` that reads `bytes` and hashes `work` lane-bytes.
double seconds_of(double bytes, double work, double candidates, const TailRates& rates) {
  const double read = rates.read > 0 ? bytes / rates.read : 0;
  double hash = std::max(rates.hash > 0 ? work / rates.hash : 0, bytes * rates.lane_floor);
  if (rates.workers > 0 && rates.batch_lanes > 0) {
    // As the batches are planned: narrow where the candidates are fewer
    // than the workers' wide lanes.
    const bool narrow = rates.narrow_lanes > 0 && rates.narrow_floor > 0 &&
                        candidates < double(rates.batch_lanes) * rates.workers;
    const double lanes = narrow ? rates.narrow_lanes : rates.batch_lanes;
    const double floor = narrow ? rates.narrow_floor : rates.lane_floor;
    const double batches = std::ceil(candidates / lanes);
    const double share = 2 * batches / rates.workers;  // two chunks' batches a worker
    const double idle = std::ceil(share) / share;      // the rounds part idle
    const double rate = rates.workers * lanes / floor;
    hash = std::max(idle * work / rate, bytes * floor);
  }
  return std::max(read, hash) + rates.group_seconds;
}

}  // namespace

double tail_group_seconds(std::span<const TailCell> cells, size_t first, size_t end,
                          uint64_t len, const TailRates& rates) {
  uint64_t work = 0;
  uint64_t candidates = 0;
  for (size_t k = first; k < end; ++k) {
    work += cells[k].work;
    candidates += cells[k].candidates;
  }
  return seconds_of(double(len - cells[first].start), double(work), double(candidates), rates);
}

TailPlan plan_tail_groups(std::span<const TailCell> cells, uint64_t len, const TailRates& rates) {
  TailPlan plan;
  const size_t m = cells.size();
  if (m == 0) return plan;
  // below[j]: the candidates of cells [0, j), and work[j] their lane-bytes.
  std::vector<double> below(m + 1, 0), work(m + 1, 0);
  for (size_t j = 0; j < m; ++j) {
    below[j + 1] = below[j] + double(cells[j].candidates);
    work[j + 1] = work[j] + double(cells[j].work);
  }
  const double n = below[m];
  if (n == 0) return plan;
  const auto seconds = [&](size_t i, size_t j) {
    return seconds_of(double(len - cells[i].start), work[j] - work[i], below[j] - below[i], rates);
  };
  // The groups from the end are reached in turn: [i, j) is swept only
  // where the repair lies in cells [0, j), with chance below[j] / n. So
  // the expected time is a sum over the groups, and best[j], the least
  // for cells [0, j) cut into groups, follows from the best of each
  // shorter prefix. Each group also weighs `every` more, the weight of
  // the time of them all, which a repair near the start (or none) takes.
  const auto cut_with = [&](double every) {
    std::vector<double> best{0};
    best.resize(m + 1, std::numeric_limits<double>::infinity());
    std::vector<size_t> cut(m + 1, 0);
    for (size_t j = 1; j <= m; ++j) {
      const double weight = below[j] / n + every;
      for (size_t i = 0; i < j; ++i) {
        const double e = best[i] + weight * seconds(i, j);
        if (e < best[j]) {
          best[j] = e;
          cut[j] = i;
        }
      }
    }
    TailPlan p;
    for (size_t j = m; j > 0; j = cut[j]) {
      const size_t i = cut[j];
      p.starts.push_back(i);
      const double t = seconds(i, j);
      p.most_seconds += t;
      p.likely_seconds += below[j] / n * t;
      p.likely_work += below[j] / n * (work[j] - work[i]);
    }
    return p;
  };
  // The least expected time whose groups all together take at most
  // TAIL_MOST_OVER_ONE times one sweep of every candidate: the weight of
  // the whole grows until they do.
  const double bound = TAIL_MOST_OVER_ONE * seconds(0, m);
  plan = cut_with(0);
  if (plan.most_seconds <= bound) return plan;
  // The least weight that keeps within the bound, between one that does
  // not and one that does; the time in all falls as the weight grows.
  double low = 0;
  double high = 1.0 / 64;
  TailPlan within = cut_with(high);
  while (within.most_seconds > bound && high < 64) {
    low = high;
    high *= 2;
    within = cut_with(high);
  }
  if (within.most_seconds > bound) return cut_with(std::numeric_limits<double>::infinity());
  for (int step = 0; step < 10; ++step) {
    const double middle = (low + high) / 2;
    TailPlan tried = cut_with(middle);
    if (tried.most_seconds <= bound) {
      high = middle;
      if (tried.likely_seconds < within.likely_seconds) within = std::move(tried);
    } else {
      low = middle;
    }
  }
  return within;
}

}  // namespace pairmend
