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

}  // namespace pairmend
