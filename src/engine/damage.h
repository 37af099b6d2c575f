// The shapes of damage as the command lines name them ("--damage pair",
// "adjacent", "3", "4") and as the messages put them in words; and the
// estimate of a shape's confirmation, from its candidates and the models
// of the run's participants, on which pairmend-apply decides how far to
// widen its search.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "confirm/chunk_split.h"
#include "records/burst.h"
#include "search/burst_scan.h"

namespace pairmend {

// "pair", "adjacent", "3" or "4".
std::optional<DamageShape> parse_damage(std::string_view text);
// The option that searches the shape: "--damage 3".
std::string damage_option(DamageShape shape);
// What a repair of the shape is, for the messages: "an aligned pair",
// "2 adjacent bytes", "up to 3 bytes".
std::string_view damage_words(DamageShape shape);

// A shape's confirmation before it starts: its candidates, their work in
// lane-bytes (each lane from its checkpoint to the file's end), and the
// time that work takes on `participants` (Search::costs), each chunk of
// the sweep split among them as the sweep splits it (confirm/chunk_split.h);
// infinite with none to take lanes. The lanes are all but all of the
// time: a window's pass hashes the file once where its lanes hash it
// hundreds of thousands of times.
struct ShapeEstimate {
  uint64_t candidates = 0;
  uint64_t work = 0;
  double seconds = 0;
};
ShapeEstimate estimate_shape(uint64_t len, uint32_t syndrome, BurstQuery query, uint64_t spacing,
                             std::span<const LaneCost> participants);

// The longest that pairmend-apply, asked for no shape, searches a wider
// one after aligned pairs found no repair.
inline constexpr double WIDENING_BUDGET_SECONDS = 30;

// "about 80 min", "about 40 s", "about 3 h", "about 2 days": the estimate
// as a person reads it.
std::string about_time(double seconds);

}  // namespace pairmend
