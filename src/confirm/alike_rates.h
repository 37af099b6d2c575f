// The rates that processes sharing a confirmation measured, evened out
// where they are alike, so that timing noise does not skew their shares.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pairmend {

// Rates within a third below the fastest of their group count as alike:
// lanes_rate's timings of alike processes (confirm/lanes_rate.h) were
// rarely further apart, and a
// GPU, twice the cores, or cores shared with as much other work are.
inline constexpr uint64_t RATES_ALIKE_WITHIN = 3;

// The rates that processes measured, with those that are alike made
// equal, so that alike processes take equal shares, as they did before
// shares followed rates, rather than shares skewed by their timings'
// noise. Groups are taken from the fastest down: a group is every rate
// within a third below its fastest, and each of its rates becomes the
// group's median (the slower middle one of an even count). Depends only
// on the rates, not on their order, in integers: every process computes
// the same.
std::vector<uint64_t> alike_rates(std::span<const uint64_t> rates);

}  // namespace pairmend
