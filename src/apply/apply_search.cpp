#include "apply/apply_search.h"

#include <memory>
#include <mutex>

#include "apply/apply_saved_search.h"
#include "apply/apply_texts.h"
#include "confirm/lanes_rate.h"
#include "confirm/participant_costs.h"
#include "confirm/sweep.h"
#include "engine/search.h"
#include "platform/console.h"

namespace pairmend {

namespace {

// "1,502".
std::string thousands(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

struct ShapeSearch {
  SearchResult result;
  std::vector<LaneCost> costs;  // measured where asked for
};

// The shape's search is over: its complete state is written at once and
// kept, with the run's others, until the run settles them.
void keep_over(RunSaves* saves, const std::shared_ptr<SweepSaver>& saver,
               const std::vector<Match>& matches) {
  if (!saver) return;
  saver->finish(complete_state(matches));
  std::lock_guard lock(saves->mutex);
  saves->over.push_back(saver);
  saves->current.reset();
}

ShapeSearch search_shape(const ApplyOptions& options, RunInput& input, Progress& progress,
                         const BurstQuery& query, RunSaves* saves, bool want_rate) {
  // A long search is saved as it goes, and an interrupt saves it before
  // it ends the run; the same command continues it.
  SavedSearch saved;
  // The search from the end and the search of every candidate keep states
  // of their own.
  if (saves) {
    saved = open_saved_search(input, query,
                              options.all ? SweepKey::ALL_CANDIDATES : SweepKey::FIRST_REPAIR,
                              options.program);
  }
  if (saved.saver) {
    std::lock_guard lock(saves->mutex);
    saves->current = saved.saver;
  }
  ShapeSearch found;
  SearchResult& result = found.result;
  // A search that was over when saved gives its matches without the
  // candidates' confirmation: hashed again from the file, since a record
  // may have been written by anything. Where none of them is the file's,
  // the shape is searched afresh.
  bool over = saved.state && saved.state->complete;
  if (over && !saved.state->found_before.empty()) {
    say_on_terminal(apply_said(options.program, APPLY_SAVED_REPAIRS));
    result.matches = saved_matches_again(input, progress, saved.state->found_before);
    if (!result.matches.empty()) {
      // Counted for the messages of a search without a repair alone.
      result.candidates = result.matches.size();
      keep_over(saves, saved.saver, result.matches);
      return found;
    }
    over = false;
  }
  SearchStart start;
  start.devices = options.device;
  start.damage = query;
  start.first_repair = !options.all;
  if (saved.state && !saved.state->complete) start.resume = &*saved.state;
  SweepWatch watch;
  if (const std::shared_ptr<SweepSaver> saver = saved.saver) {
    // On one of the sweep's threads, with its lock held: a copy, no more.
    watch.show = [saver](const SweepState& state) { saver->keep(state); };
  }

  progress.confirming.set_total(0);
  progress.confirming.set_done(0);
  Search search(input, progress, start);
  result.candidates = search.count();
  result.crc_already_right = search.crc_already_right();
  // A search that was over without a match is not confirmed again: its
  // candidates are counted for the messages, no more.
  if (!over) {
    if (const std::optional<WorkBehind> behind = search.resumed(); behind && behind->total > 0) {
      say_on_terminal(apply_resuming(options.program, behind->percent()));
    }
    // A long confirmation reads the file whole first: its own MD5, given
    // by mistake, is told before any wait, and the groups from the end
    // start from its states. What the wait will be is said before it.
    if (search.hash_first()) {
      const ConfirmPlan plan = search.plan_groups(search.tail_rates());
      if (search.file_md5() != input.target_md5) {
        say_on_terminal(apply_confirm_estimate(options.program, 
            thousands(result.candidates), about_time(plan.most_seconds),
            plan.groups > 0 ? about_time(plan.likely_seconds) : std::string()));
      }
    }
    result.matches = search.confirm(&progress.confirming, {}, watch);
    result.file_md5 = search.file_md5();
  }
  if (want_rate && search.needs_confirmation() && result.matches.empty()) {
    found.costs = search.costs({}, UINT64_MAX);
  }
  if (!search.needs_confirmation()) {
    // An intact file, or one without candidates: nothing to keep.
    if (saved.saver) {
      saved.saver->forget();
      std::lock_guard lock(saves->mutex);
      saves->current.reset();
    }
    return found;
  }
  keep_over(saves, saved.saver, result.matches);
  return found;
}

}  // namespace

std::string shapes_left_text(const ApplySearch& search) {
  std::string text;
  for (const ShapeLeft& left : search.left) {
    text += text.empty() ? apply_no_repair_of(damage_words(search.widest))
                         : std::string(APPLY_NEXT_SHAPE_LEFT);
    text += apply_shape_left(damage_words(left.shape), about_time(left.estimate.seconds),
                             damage_option(left.shape));
  }
  return text;
}

ApplySearch search_for_repair(const ApplyOptions& options, RunInput& input, Progress& progress,
                              double budget, RunSaves* saves) {
  if (options.no_save) saves = nullptr;
  ApplySearch search;
  const bool widen = !options.damage;
  BurstQuery query{options.damage.value_or(DamageShape::pair), std::nullopt};
  ShapeSearch first = search_shape(options, input, progress, query, saves, widen);
  search.result = first.result;
  search.widest = query.shape;
  // Only where the pairs' search ran and found nothing: an intact file, or
  // an MD5 that is the damaged file's own, has nothing a wider shape could
  // mend.
  if (!widen || search.result.crc_already_right || !search.result.matches.empty() ||
      outcome_of(search.result, input.target_md5) == Outcome::md5_is_damaged_files) {
    return search;
  }
  const uint64_t len = input.infile.length;
  const uint32_t syndrome = input.target_crc ^ input.infile.crc;
  // Without pairs' candidates no devices started: the processor's lanes
  // alone, timed for 50 ms.
  std::vector<LaneCost> costs = first.costs;
  if (costs.empty()) {
    WorkerPool& pool = default_worker_pool();
    const Md5LanesKernelEntry& wide = *SweepKernels{}.wide;
    const unsigned workers = std::max(1u, pool.thread_count());
    const double rate = lanes_rate(wide, pool, LANES_TIMING_SECONDS, UINT64_MAX);
    costs.push_back(processor_cost(rate / workers, wide.lanes, workers));
  }
  for (int next = static_cast<int>(search.widest) + 1; next <= static_cast<int>(DamageShape::up_to_4);
       ++next) {
    const auto shape = static_cast<DamageShape>(next);
    const ShapeEstimate estimate =
        estimate_shape(len, syndrome, {shape, search.widest}, MD5_CHECKPOINT_BYTES, costs);
    if (!search.left.empty() || estimate.seconds >= budget) {
      // What --damage would search: the whole shape.
      search.left.push_back(
          {shape, estimate_shape(len, syndrome, {shape, std::nullopt}, MD5_CHECKPOINT_BYTES, costs)});
      continue;
    }
    progress.enter(Stage::scan);
    const uint64_t before = search.result.candidates;
    query = {shape, search.widest};
    search.result = search_shape(options, input, progress, query, saves, false).result;
    search.result.candidates += before;
    search.widest = shape;
    if (!search.result.matches.empty() ||
        outcome_of(search.result, input.target_md5) == Outcome::md5_is_damaged_files) {
      break;
    }
  }
  return search;
}

}  // namespace pairmend
