/*
 * Evens out rates by walking them from fastest to slowest through a sorted list of indices, so
 * that each group's median returns to its rates' own positions.
 */
#include "confirm/alike_rates.h"

#include <algorithm>

namespace pairmend {

std::vector<uint64_t> alike_rates(std::span<const uint64_t> rates) {
  std::vector<size_t> order(rates.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return rates[a] > rates[b]; });
  std::vector<uint64_t> alike(rates.begin(), rates.end());
  for (size_t first = 0; first < order.size();) {
    const uint64_t fastest = rates[order[first]];
    size_t end = first + 1;
    // For 90, 70, 60 and 50 the bound is 90 - 30 = 60: the first three become 70, and 50 forms its
    // own group.
    const uint64_t slowest_alike = fastest - fastest / RATES_ALIKE_WITHIN;
    while (end < order.size() && rates[order[end]] >= slowest_alike) ++end;
    const uint64_t median = rates[order[first + (end - first) / 2]];
    for (size_t k = first; k < end; ++k) alike[order[k]] = median;
    first = end;
  }
  return alike;
}

}  // namespace pairmend
