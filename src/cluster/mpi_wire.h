// What the ranks of pairmend-mpi send each other, and the collectives over
// it: the job's ranks and hosts, each rank's facts and rate, the ranks'
// stops at the opening and their agreement on the file, the operands and
// --damage, each told by rank 0 once for the whole job, rank 0's note on
// ranks bound to fewer cores than their hosts have, the matches gathered
// at rank 0, the saved job that rank 0 shares, and the report and
// the tags of the messages that the ranks send rank 0 while they confirm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "confirm/sweep_record.h"
#include "confirm/tail_groups.h"
#include "confirm/sweep_state.h"
#include "engine/run_input.h"
#include "records/match.h"

namespace pairmend {

struct Job {
  int rank = 0;
  int ranks = 1;
  std::vector<std::string> hosts;  // by rank
};

// What each rank tells the others. A fixed layout without padding, sent
// as bytes between hosts of the same kind (x86-64).
struct RankFacts {
  uint64_t length = 0;
  uint32_t file_crc = 0;
  uint32_t target_crc = 0;
  uint8_t target_md5[16] = {};
  uint8_t file_md5[16] = {};  // once the pass has it
  uint32_t operands = 0;
  // --damage's shape plus 1, 0 without it; FIRST_FACT added with --first.
  uint32_t damage = 0;
  uint32_t workers = 0;  // not compared: each rank uses what it may
  uint32_t lanes = 0;    // nor these: the smallest serves every rank
  uint32_t narrow_lanes = 0;
  uint32_t stopped = 0;  // 1 where a test of the opening failed: the rest is unset
  // What the launcher's binding left this rank, and what its host has
  // (platform.h), for rank 0's note on ranks bound to fewer.
  uint32_t processors = 0;
  uint32_t host_processors = 0;
};
static_assert(sizeof(RankFacts) == 80, "sent as bytes: no padding");
inline constexpr uint32_t FIRST_FACT = 0x100;

std::vector<RankFacts> all_facts(const Job& job, const RankFacts& mine);

// Every rank's rate of confirmation, as a whole number of lane-bytes per
// second (at least 1, so that every rank takes a share), the same numbers
// on every rank.
std::vector<uint64_t> all_rates(const Job& job, double rate);

std::vector<std::string> all_hosts(int ranks);

// The rates every rank plans the groups of a confirmation from the end
// with (pairmend-mpi --first), so that all plan the same groups: the
// ranks' hashing summed, the slowest read, the fastest lane alone and the
// largest cost of a group; rank 0's figures, bit for bit, on every rank.
TailRates agreed_rates(const TailRates& mine);

// What the ranks compare at each point of the run: the command line (the
// operands' count and --damage), the file and the operands' values, and
// the file's MD5.
enum class Check { command_line, file, md5 };

// Ends the job, every rank at once, for a mistake that every rank knows
// of: rank 0 writes `diagnostic` (job_stop_text), the others nothing, and
// each ends with FATAL_EXIT_STATUS, so that no rank waits in a collective
// for one that has gone.
[[noreturn]] void stop_job(const Job& job, std::string_view diagnostic);

// Where any rank's opening failed (`all` says which; `mine` is this
// rank's stop, if it is one), rank 0 gathers the ranks' stops and the job
// stops with one diagnostic of them: the message and hint of each kind of
// stop, naming the ranks and hosts that met it unless every rank met the
// same. Returns where none failed.
void stop_if_any_stopped(const Job& job, const std::vector<RankFacts>& all,
                         const OperandStop* mine);

// Rank 0's note (ranks_bound_note) where some rank may use fewer
// processors than its host's share for each of the ranks there, rounded
// down (so that a binding of that share each satisfies it); none where
// every rank has its share, and on the other ranks.
std::optional<std::string> binding_note(const Job& job, const std::vector<RankFacts>& all);

// The job stops when any rank differs from rank 0 in what `check`
// compares, rank 0 naming each such rank and its host.
void agree(const Job& job, const std::vector<RankFacts>& all, Check check);

// Every rank's matches, at rank 0; none on the others.
std::vector<Match> gather_matches(const Job& job, const std::vector<Match>& mine);

// The matches in the order one process gives them: its candidates' order,
// by offset, then by error (the bytes found XOR the bytes that belong).
void sort_like_candidates(std::vector<Match>& matches);

// How far a rank's confirmation has got, as it tells rank 0.
struct ProgressReport {
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t finished = 0;
};
constexpr int PROGRESS_TAG = 1;
// A rank's sweep state, as a record (confirm/sweep_record.h) under the job's
// key, sent to rank 0 for the job's saved state.
constexpr int STATE_TAG = 2;

// What rank 0 tells every rank before the search about a saved job: its
// key (rank 0's: copies of the file on other hosts may differ in their
// time of change, and every rank must decode the same record alike),
// whether the ranks send their states for saving, and the size of the
// saved record that follows, 0 for none.
struct SavedJob {
  SweepKey key;
  uint64_t saving = 0;
  uint64_t record = 0;
};
static_assert(std::is_trivially_copyable_v<SavedJob> && sizeof(SavedJob) == 88,
              "sent as bytes: no padding");

// Rank 0 reads the saved state and tells every rank the job's key,
// whether they save and the record's bytes, so that every rank continues
// from the same state or none (the engine then checks that it fits the
// candidates, alike on every rank). Returns the state to continue from.
std::optional<SweepState> share_saved_state(const Job& job, SavedJob& saved,
                                            const std::optional<SweepState>& loaded);

}  // namespace pairmend
