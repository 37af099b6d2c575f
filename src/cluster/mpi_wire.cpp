/*
 * Moves the ranks' data through MPI collectives and turns a disagreement among ranks into one stop
 * of the whole job. Data of one fixed size per rank goes through a single collective, as raw
 * bytes, numbers or characters; data whose size differs by rank goes through gather_bytes, which
 * collects the sizes first. The checks work on the table that all_facts gave every rank, so each
 * rank reaches the same verdict without further messages and enters the same stop. All ranks must
 * therefore make the collective calls in the same order, or one waits for a partner that is
 * elsewhere.
 */
#include "cluster/mpi_wire.h"

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "cluster/mpi_texts.h"
#include "engine/damage.h"
#include "platform/console.h"
#include "platform/fatal.h"

namespace pairmend {

// The result is indexed by rank, which agree and binding_note rely on. job.ranks must be the size
// of MPI_COMM_WORLD, since MPI_Allgather writes one block for each of its ranks.
std::vector<RankFacts> all_facts(const Job& job, const RankFacts& mine) {
  std::vector<RankFacts> all(static_cast<size_t>(job.ranks));
  MPI_Allgather(&mine, sizeof mine, MPI_BYTE, all.data(), sizeof mine, MPI_BYTE, MPI_COMM_WORLD);
  return all;
}

std::vector<uint64_t> all_rates(const Job& job, double rate) {
  // The cap keeps the conversion defined, as a double beyond the integer's range has no defined
  // cast. A rate of 2.7 becomes 2; 0.4, and a NaN, which fails the comparison, become 1.
  const uint64_t mine = rate >= 1 ? static_cast<uint64_t>(std::min(rate, 1e18)) : 1;
  std::vector<uint64_t> all(static_cast<size_t>(job.ranks));
  MPI_Allgather(&mine, 1, MPI_UINT64_T, all.data(), 1, MPI_UINT64_T, MPI_COMM_WORLD);
  return all;
}

TailRates agreed_rates(const TailRates& mine) {
  // Infinity stands in for a figure that a rank does not have, so that its 0 cannot win the
  // minimum: reads of 0 and 5 give 5. Where no rank has one, the infinity that is left turns back
  // into 0 in `agreed`.
  constexpr double NONE = std::numeric_limits<double>::infinity();
  double sum = mine.hash;
  double least[2] = {mine.read > 0 ? mine.read : NONE, mine.lane_floor > 0 ? mine.lane_floor : NONE};
  double most = mine.group_seconds;
  MPI_Allreduce(MPI_IN_PLACE, &sum, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(MPI_IN_PLACE, least, 2, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(MPI_IN_PLACE, &most, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  // A sum's rounding may follow the order in which a rank met the others'
  // figures: rank 0's are every rank's.
  double agreed[4] = {least[0] == NONE ? 0 : least[0], sum, least[1] == NONE ? 0 : least[1], most};
  MPI_Bcast(agreed, 4, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  // A group's batches are shared among every rank's workers; where any
  // rank has devices, no rounds of workers are counted.
  unsigned workers[2] = {mine.workers, mine.workers};  // sum, least
  unsigned lanes[2] = {mine.batch_lanes, mine.narrow_lanes};
  // The slowest narrow lane alone, rank 0's figure on every rank.
  double narrow = mine.narrow_floor;
  MPI_Allreduce(MPI_IN_PLACE, &workers[0], 1, MPI_UNSIGNED, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(MPI_IN_PLACE, &workers[1], 1, MPI_UNSIGNED, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(MPI_IN_PLACE, lanes, 2, MPI_UNSIGNED, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(MPI_IN_PLACE, &narrow, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  MPI_Bcast(&narrow, 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  // Filled by position: the order of `agreed` (read, hash, lane floor, group seconds) must follow
  // TailRates's first four fields.
  TailRates rates{agreed[0], agreed[1], agreed[2], agreed[3]};
  // The least count is 0 as soon as one rank reports no workers, and the four fields below then
  // keep their defaults. With 8 and 4 workers the least is 4, and the sum, 12, is used.
  if (workers[1] > 0) {
    rates.workers = workers[0];
    rates.batch_lanes = lanes[0];
    rates.narrow_lanes = lanes[1];
    rates.narrow_floor = narrow;
  }
  return rates;
}

std::vector<std::string> all_hosts(int ranks) {
  char name[MPI_MAX_PROCESSOR_NAME] = {};
  int size = 0;
  MPI_Get_processor_name(name, &size);
  // Each rank fills a slot of the same width, so rank r's name starts at r times that width. The
  // name is cut at its first NUL, or at the slot's end.
  std::vector<char> all(static_cast<size_t>(ranks) * MPI_MAX_PROCESSOR_NAME);
  MPI_Allgather(name, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, all.data(), MPI_MAX_PROCESSOR_NAME,
                MPI_CHAR, MPI_COMM_WORLD);
  std::vector<std::string> hosts;
  for (int r = 0; r < ranks; ++r) {
    const char* at = all.data() + static_cast<size_t>(r) * MPI_MAX_PROCESSOR_NAME;
    hosts.emplace_back(at, strnlen(at, MPI_MAX_PROCESSOR_NAME));
  }
  return hosts;
}

namespace {

std::string hex(const uint8_t* bytes, size_t size) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

std::string hex32(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

bool same(const RankFacts& a, const RankFacts& b, Check check) {
  switch (check) {
    case Check::command_line:
      return a.operands == b.operands && a.damage == b.damage;
    case Check::file:
      // The file's own MD5 is left out here: it is known only once the pass has it, and has a
      // check of its own.
      return a.length == b.length && a.file_crc == b.file_crc && a.target_crc == b.target_crc &&
             std::memcmp(a.target_md5, b.target_md5, 16) == 0;
    case Check::md5:
      return std::memcmp(a.file_md5, b.file_md5, 16) == 0;
  }
  return false;
}

std::string facts_text(const RankFacts& f, Check check) {
  switch (check) {
    case Check::command_line:
    {
      const uint32_t shape = f.damage & ~FIRST_FACT;
      // Undoes the packing of RankFacts::damage. 0x102 leaves shape 2, so DamageShape 1, followed
      // by " --first"; 0x100 leaves shape 0, so "--first" stands alone.
      std::string options =
          shape == 0 ? std::string() : damage_option(static_cast<DamageShape>(shape - 1));
      if (f.damage & FIRST_FACT) options += options.empty() ? "--first" : " --first";
      return command_line_facts(f.operands, options);
    }
    case Check::file:
      return file_facts(f.length, hex32(f.file_crc), hex32(f.target_crc), hex(f.target_md5, 16));
    case Check::md5:
      return file_md5_facts(hex(f.file_md5, 16));
  }
  return {};
}

// Every rank's `size` bytes at rank 0, one rank's after another's, with
// where each rank's begin and how many they are; nothing on the other
// ranks.
struct Gathered {
  std::vector<uint8_t> bytes;
  std::vector<int> counts;
  std::vector<int> displacements;
};
Gathered gather_bytes(const Job& job, const void* data, size_t size) {
  Gathered all;
  const int bytes = static_cast<int>(size);
  all.counts.resize(static_cast<size_t>(job.ranks));
  // Rank 0 must know every count before MPI_Gatherv can place the bytes. On the other ranks the
  // counts stay 0, and MPI_Gatherv ignores them there.
  MPI_Gather(&bytes, 1, MPI_INT, all.counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  all.displacements.resize(all.counts.size());
  int total = 0;
  for (size_t r = 0; r < all.counts.size(); ++r) {
    // Each rank begins where the one before it ended: counts of 16, 0 and 32 give displacements 0,
    // 16 and 16, and 48 bytes in all.
    all.displacements[r] = total;
    total += all.counts[r];
  }
  all.bytes.resize(job.rank == 0 ? static_cast<size_t>(total) : 0);
  MPI_Gatherv(data, bytes, MPI_BYTE, all.bytes.data(), all.counts.data(),
              all.displacements.data(), MPI_BYTE, 0, MPI_COMM_WORLD);
  return all;
}

// Every rank's stop at rank 0, none for the ranks that went on, as each
// sends it: its message, a NUL, its hint. Nothing on the other ranks.
std::vector<std::optional<OperandStop>> gather_stops(const Job& job, const OperandStop* mine) {
  std::string text;
  // The NUL is sent even with an empty hint, so a stop is never zero bytes long and the split at
  // rank 0 finds its separator. The split takes the first NUL, so a message must not contain one.
  if (mine) text = mine->message + '\0' + mine->hint;
  const Gathered all = gather_bytes(job, text.data(), text.size());
  std::vector<std::optional<OperandStop>> stops(job.rank == 0 ? all.counts.size() : 0);
  for (size_t r = 0; r < stops.size(); ++r) {
    if (all.counts[r] == 0) continue;  // a stop always has a message
    const std::string_view sent(reinterpret_cast<const char*>(all.bytes.data()) +
                                    all.displacements[r],
                                static_cast<size_t>(all.counts[r]));
    const size_t nul = sent.find('\0');
    stops[r] = OperandStop{std::string(sent.substr(0, nul)), std::string(sent.substr(nul + 1)), {}};
  }
  return stops;
}

// The job's one diagnostic of the ranks' stops: alike stops told once,
// each kind in the order of the first rank that met it.
std::string stops_text(const Job& job, const std::vector<std::optional<OperandStop>>& stops) {
  struct Kind {
    const OperandStop* stop;
    std::string ranks;
    int count = 0;
  };
  std::vector<Kind> kinds;
  for (int r = 0; r < job.ranks; ++r) {
    const std::optional<OperandStop>& stop = stops[static_cast<size_t>(r)];
    if (!stop) continue;
    auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const Kind& k) {
      return k.stop->message == stop->message && k.stop->hint == stop->hint;
    });
    // The insertion may move the vector's elements, so `kind` takes the iterator it returns.
    if (kind == kinds.end()) kind = kinds.insert(kinds.end(), Kind{&*stop, {}, 0});
    if (kind->count++ > 0) kind->ranks += ", ";
    kind->ranks += rank_text(r, job.hosts[static_cast<size_t>(r)]);
  }
  // A mistake of the job's own (an operand, a file missing everywhere)
  // names no rank: every rank met it.
  const bool every_rank_alike = kinds.size() == 1 && kinds[0].count == job.ranks;
  std::string text;
  for (const Kind& k : kinds) {
    text += job_stop_text(every_rank_alike ? std::string_view() : std::string_view(k.ranks),
                          k.stop->message, k.stop->hint);
  }
  return text;
}

// A match as it travels to rank 0: the offset and both sets of bytes.
struct MatchRecord {
  uint64_t offset;
  uint8_t bytes[8];  // corrected 0 to 3, then found 0 to 3
};
static_assert(sizeof(MatchRecord) == 16, "sent as bytes: no padding");

}  // namespace

void stop_job(const Job& job, std::string_view diagnostic) {
  if (job.rank == 0) write_last_words(diagnostic);
  // Every rank ends its MPI before it ends, so that the launcher sees the
  // job end whole, rank 0's words written first, rather than one rank's
  // death that it would take for a crash.
  MPI_Finalize();
  // Ends the process without running static destructors or atexit handlers.
  std::_Exit(FATAL_EXIT_STATUS);
}

void stop_if_any_stopped(const Job& job, const std::vector<RankFacts>& all,
                         const OperandStop* mine) {
  // `all` is the same on every rank, so either all return here or all go on to gather_stops. If
  // one rank alone went on, it would wait there for the others.
  if (std::none_of(all.begin(), all.end(), [](const RankFacts& f) { return f.stopped != 0; })) {
    return;
  }
  const std::vector<std::optional<OperandStop>> stops = gather_stops(job, mine);
  stop_job(job, job.rank == 0 ? stops_text(job, stops) : std::string());
}

std::optional<std::string> binding_note(const Job& job, const std::vector<RankFacts>& all) {
  if (job.rank != 0) return std::nullopt;
  std::map<std::string_view, uint32_t> ranks_on;
  for (const std::string& host : job.hosts) ++ranks_on[host];
  std::optional<int> first;
  uint32_t per_rank = UINT32_MAX;
  for (int r = 0; r < job.ranks; ++r) {
    const RankFacts& f = all[static_cast<size_t>(r)];
    // With 16 processors and 3 ranks on a host the share is 5: a rank bound to 5 passes, one bound
    // to 4 calls for the note. The host was counted above, so the divisor is at least 1.
    const uint32_t share = f.host_processors / ranks_on[job.hosts[static_cast<size_t>(r)]];
    if (f.processors < share && !first) first = r;
    // The smallest share over all hosts, which is why the loop goes on after the first bound rank.
    // More ranks than processors would give a share of 0, raised to 1 here.
    per_rank = std::min(per_rank, std::max(share, 1u));
  }
  if (!first) return std::nullopt;
  const RankFacts& f = all[static_cast<size_t>(*first)];
  const std::string& host = job.hosts[static_cast<size_t>(*first)];
  return ranks_bound_note(rank_text(*first, host), f.processors, f.host_processors, ranks_on[host],
                          per_rank);
}

// Needs no messages: every rank compares the same table with rank 0's entry, so all find the same
// differences and enter stop_job together.
void agree(const Job& job, const std::vector<RankFacts>& all, Check check) {
  std::string differing;
  for (int r = 1; r < job.ranks; ++r) {
    if (same(all[0], all[static_cast<size_t>(r)], check)) continue;
    if (!differing.empty()) differing += ", ";
    differing += rank_facts_text(r, job.hosts[static_cast<size_t>(r)],
                                 facts_text(all[static_cast<size_t>(r)], check));
  }
  if (differing.empty()) return;
  stop_job(job, job_stop_text({},
                              ranks_differ_message(
                                  rank_facts_text(0, job.hosts[0], facts_text(all[0], check)),
                                  differing),
                              {}));
}

std::vector<Match> gather_matches(const Job& job, const std::vector<Match>& mine) {
  std::vector<MatchRecord> records;
  for (const Match& m : mine) {
    MatchRecord r{m.offset, {}};
    std::copy(m.corrected.begin(), m.corrected.end(), r.bytes);
    std::copy(m.found.begin(), m.found.end(), r.bytes + 4);
    records.push_back(r);
  }
  const Gathered gathered =
      gather_bytes(job, records.data(), records.size() * sizeof(MatchRecord));
  // Copied into records rather than read in place, since a byte vector holds no MatchRecord
  // objects. The matches come rank by rank, each rank's in its own order; sort_like_candidates
  // puts them in the job's order.
  std::vector<MatchRecord> all(gathered.bytes.size() / sizeof(MatchRecord));
  if (!all.empty()) std::memcpy(all.data(), gathered.bytes.data(), gathered.bytes.size());
  std::vector<Match> matches;
  for (const MatchRecord& r : all) {
    Match m{r.offset, {}, {}};
    std::copy(r.bytes, r.bytes + 4, m.corrected.begin());
    std::copy(r.bytes + 4, r.bytes + 8, m.found.begin());
    matches.push_back(m);
  }
  return matches;
}

void sort_like_candidates(std::vector<Match>& matches) {
  const auto key = [](const Match& m) { return std::pair(m.offset, error_of(m)); };
  std::sort(matches.begin(), matches.end(),
            [&](const Match& a, const Match& b) { return key(a) < key(b); });
}

// `loaded` is read on rank 0 alone, whose saved.key must be set before the call; on the other
// ranks `saved` is overwritten whole. The fixed-size part goes first because it carries the size
// to which each rank must resize its buffer for the second broadcast.
std::optional<SweepState> share_saved_state(const Job& job, SavedJob& saved,
                                            const std::optional<SweepState>& loaded) {
  std::vector<uint8_t> record;
  if (job.rank == 0) {
    if (loaded) record = encode_sweep(saved.key, *loaded);
    saved.record = record.size();
  }
  MPI_Bcast(&saved, sizeof saved, MPI_BYTE, 0, MPI_COMM_WORLD);
  if (saved.record == 0) return std::nullopt;
  record.resize(static_cast<size_t>(saved.record));
  MPI_Bcast(record.data(), static_cast<int>(record.size()), MPI_BYTE, 0, MPI_COMM_WORLD);
  // Rank 0 decodes the record too instead of returning `loaded`, so that its state comes from the
  // same bytes as the others'.
  return decode_sweep(record, saved.key);
}

}  // namespace pairmend
