#include "parallel/share_by_cost.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <utility>

namespace pairmend {

namespace {

// The items' indices, the costliest first (ties in index order).
std::vector<size_t> by_cost(std::span<const uint64_t> costs) {
  std::vector<size_t> order(costs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return costs[a] > costs[b]; });
  return order;
}

// The 128-bit product of two 64-bit numbers, high word first: a load times
// a weight (lane-bytes times lane-bytes per second) may pass 2^64.
std::pair<uint64_t, uint64_t> wide_product(uint64_t a, uint64_t b) {
  const uint64_t a_lo = a & 0xFFFFFFFF, a_hi = a >> 32;
  const uint64_t b_lo = b & 0xFFFFFFFF, b_hi = b >> 32;
  const uint64_t lo_lo = a_lo * b_lo;
  const uint64_t hi_lo = a_hi * b_lo;
  const uint64_t lo_hi = a_lo * b_hi;
  const uint64_t middle = (lo_lo >> 32) + (hi_lo & 0xFFFFFFFF) + (lo_hi & 0xFFFFFFFF);
  return {a_hi * b_hi + (hi_lo >> 32) + (lo_hi >> 32) + (middle >> 32),
          (middle << 32) | (lo_lo & 0xFFFFFFFF)};
}

}  // namespace

std::vector<std::vector<size_t>> share_by_cost(std::span<const uint64_t> costs, unsigned parts) {
  std::vector<std::vector<size_t>> shares(std::max(parts, 1u));
  // The share with the least so far on top; ties to the lowest share.
  using Load = std::pair<uint64_t, size_t>;
  std::priority_queue<Load, std::vector<Load>, std::greater<Load>> least;
  for (size_t s = 0; s < shares.size(); ++s) least.push({0, s});
  for (const size_t i : by_cost(costs)) {
    auto [load, s] = least.top();
    least.pop();
    shares[s].push_back(i);
    least.push({load + costs[i], s});
  }
  for (auto& share : shares) std::sort(share.begin(), share.end());
  return shares;
}

std::vector<std::vector<size_t>> share_by_cost(std::span<const uint64_t> costs,
                                               std::span<const uint64_t> weights) {
  // Equal weights order the shares as their loads do: the division by
  // count, whose heap takes log(parts) steps an item where the search
  // below takes parts.
  if (std::adjacent_find(weights.begin(), weights.end(), std::not_equal_to<>()) == weights.end()) {
    return share_by_cost(costs, static_cast<unsigned>(weights.size()));
  }
  std::vector<std::vector<size_t>> shares(weights.size());
  std::vector<uint64_t> loads(weights.size(), 0);
  for (const size_t i : by_cost(costs)) {
    // The share through first: (loads[s] + cost) / weights[s] the least,
    // compared as a / b < c / d, a * d < c * b, exactly.
    size_t best = SIZE_MAX;
    for (size_t s = 0; s < weights.size(); ++s) {
      if (weights[s] == 0) continue;
      if (best == SIZE_MAX || wide_product(loads[s] + costs[i], weights[best]) <
                                  wide_product(loads[best] + costs[i], weights[s])) {
        best = s;
      }
    }
    shares[best].push_back(i);
    loads[best] += costs[i];
  }
  for (auto& share : shares) std::sort(share.begin(), share.end());
  return shares;
}

}  // namespace pairmend
