// pairmend-apply's search: the shape asked for with --damage, or aligned
// pairs first and then each wider shape whose confirmation is estimated
// under WIDENING_BUDGET_SECONDS here, widest last, until one gives a repair.
// Each shape's search is saved and continued under its own key, and a
// shape's search that was over when saved is not confirmed again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apply/apply_options.h"
#include "engine/damage.h"
#include "engine/outcome.h"
#include "engine/progress.h"
#include "engine/run_input.h"

namespace pairmend {

// A wider shape not searched, and what its search would cost here.
struct ShapeLeft {
  DamageShape shape;
  ShapeEstimate estimate;
};

struct ApplySearch {
  // Of the last shape searched; `candidates` summed over all of them.
  SearchResult result;
  DamageShape widest = DamageShape::pair;  // the widest shape searched
  std::vector<ShapeLeft> left;             // ascending, where widening stopped
};

// What a search that stopped without a repair says on a terminal of the
// shapes it left: "pairmend-apply: no repair of 2 adjacent bytes; up to 3
// bytes would take about 80 min here: --damage 3", a line for each; empty
// where it left none.
std::string shapes_left_text(const ApplySearch& search);

// `budget` is the longest a widened shape's estimate may be; tests set it.
// Each shape's search is saved in `saves` where there is one (and not
// --no-save), and kept there once it is over.
struct RunSaves;
ApplySearch search_for_repair(const ApplyOptions& options, RunInput& input, Progress& progress,
                              double budget = WIDENING_BUDGET_SECONDS, RunSaves* saves = nullptr);

}  // namespace pairmend
