// Static division of work among processes that cannot talk while they
// work (the ranks of an MPI job): each computes the same division from the
// same costs and does only its own share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pairmend {

// Divides work items of the given costs among `parts` shares of nearly
// equal total cost: the items in descending order of cost, each to the
// share with the least so far (ties to the lowest share). Returns each
// share's item indices, ascending. A pure function of its arguments, so
// every process computes the same division.
std::vector<std::vector<size_t>> share_by_cost(std::span<const uint64_t> costs, unsigned parts);

// The same for shares that work at different rates: one share per weight,
// each taking about its weight's part of the whole cost. The items in
// descending order of cost, each to the share that would be through it
// first, the least (load + cost) / weight (ties to the lowest share), so
// that a slow share is not handed a large item only for being empty.
// Equal weights, whatever their value, give exactly the division by count
// above. A share of weight 0 takes nothing, unless every weight is 0: then
// they count as equal; no weight at all is one share, as a count of 0.
// The comparisons are exact, in integers, so that every process that has
// the same weights computes the same division.
std::vector<std::vector<size_t>> share_by_cost(std::span<const uint64_t> costs,
                                               std::span<const uint64_t> weights);

}  // namespace pairmend
