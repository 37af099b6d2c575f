#include "parallel/share_by_cost.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <utility>

namespace pairmend {

std::vector<std::vector<size_t>> share_by_cost(std::span<const uint64_t> costs, unsigned parts) {
  std::vector<std::vector<size_t>> shares(std::max(parts, 1u));
  std::vector<size_t> order(costs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return costs[a] > costs[b]; });
  // The share with the least so far on top; ties to the lowest share.
  using Load = std::pair<uint64_t, size_t>;
  std::priority_queue<Load, std::vector<Load>, std::greater<Load>> least;
  for (size_t s = 0; s < shares.size(); ++s) least.push({0, s});
  for (const size_t i : order) {
    auto [load, s] = least.top();
    least.pop();
    shares[s].push_back(i);
    least.push({load + costs[i], s});
  }
  for (auto& share : shares) std::sort(share.begin(), share.end());
  return shares;
}

}  // namespace pairmend
