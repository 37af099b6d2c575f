#include "engine/damage.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include "confirm/file_pass.h"
#include "engine/search.h"

namespace pairmend {

std::optional<DamageShape> parse_damage(std::string_view text) {
  if (text == "pair") return DamageShape::pair;
  if (text == "adjacent") return DamageShape::adjacent;
  if (text == "3") return DamageShape::up_to_3;
  if (text == "4") return DamageShape::up_to_4;
  return std::nullopt;
}

std::string damage_option(DamageShape shape) {
  constexpr const char* names[] = {"pair", "adjacent", "3", "4"};
  // A shape that another rank sent is shown whatever its value.
  const auto index = static_cast<size_t>(shape);
  return std::string("--damage ") + (index < std::size(names) ? names[index] : "?");
}

std::string_view damage_words(DamageShape shape) {
  switch (shape) {
    case DamageShape::pair:
      return "an aligned pair";
    case DamageShape::adjacent:
      return "2 adjacent bytes";
    case DamageShape::up_to_3:
      return "up to 3 bytes";
    case DamageShape::up_to_4:
      break;
  }
  return "up to 4 bytes";
}

ShapeEstimate estimate_shape(uint64_t len, uint32_t syndrome, BurstQuery query, uint64_t spacing,
                             std::span<const LaneCost> participants) {
  ShapeEstimate estimate;
  // Per chunk of the sweep: the lane-bytes hashed in it, in whole chunks
  // from the chunk after each candidate's own, and in part in its own.
  const uint64_t chunks = (len + SWEEP_CHUNK_BYTES - 1) / SWEEP_CHUNK_BYTES;
  std::vector<double> partial(static_cast<size_t>(chunks), 0);
  std::vector<uint64_t> whole_from(static_cast<size_t>(chunks) + 1, 0);
  // In the search's own steps, so that memory stays one step's records.
  std::vector<Burst> found;
  for (uint64_t begin = 0; begin < len; begin += WINDOW_SCAN_OFFSETS) {
    const uint64_t end = std::min(len, begin + WINDOW_SCAN_OFFSETS);
    scan_bursts(len, syndrome, query, begin, end, found);
    estimate.candidates += found.size();
    for (const Burst& b : found) {
      const uint64_t start = b.offset / spacing * spacing;
      estimate.work += len - start;
      const uint64_t chunk = start / SWEEP_CHUNK_BYTES;
      partial[static_cast<size_t>(chunk)] +=
          double(std::min(len, (chunk + 1) * SWEEP_CHUNK_BYTES) - start);
      ++whole_from[static_cast<size_t>(chunk) + 1];
    }
  }
  // Each chunk split among the participants as the sweep splits it, its
  // lanes those that would hash the chunk's bytes whole. Wider shapes are
  // swept in windows, each from its own first candidate; their chunks
  // hold fewer lanes each, the same lane-bytes in all.
  if (estimate.candidates == 0) return estimate;
  uint64_t whole = 0;
  for (uint64_t c = 0; c < chunks; ++c) {
    whole += whole_from[static_cast<size_t>(c)];
    const uint64_t size = std::min(len - c * SWEEP_CHUNK_BYTES, SWEEP_CHUNK_BYTES);
    const double lane_bytes = double(whole) * double(size) + partial[static_cast<size_t>(c)];
    if (lane_bytes <= 0) continue;
    const auto lanes = static_cast<uint64_t>(std::ceil(lane_bytes / double(size)));
    estimate.seconds += split_chunk(participants, lanes, (size + 63) / 64).seconds;
  }
  return estimate;
}

std::string about_time(double seconds) {
  const auto about = [](double value, const char* unit) {
    return "about " + std::to_string(static_cast<uint64_t>(std::llround(std::max(1.0, value)))) +
           " " + unit;
  };
  if (!std::isfinite(seconds)) return "longer than can be said";
  if (seconds < 90) return about(seconds, "s");
  if (seconds < 90 * 60) return about(seconds / 60, "min");
  if (seconds < 48 * 3600) return about(seconds / 3600, "h");
  return about(seconds / 86400, "days");
}

}  // namespace pairmend
