// The whole search and its confirmation on tiny files, against a brute
// force over every even offset and all 65,536 patterns.
//
// The library runs as the program runs it (src/engine/search.cpp):
// crc32_of, the file pass on a thread of its own, build_pattern_table,
// then scan_offsets and the sweep over the pass's chunks, or, when the
// file already has the target CRC, every even offset with pattern 0
// decided by the file's one digest. The brute force computes each pattern's CRC change from
// bitwise single-bit effects, confirms every CRC match by a full bitwise
// CRC of the corrected file, and hashes the matches with the RFC's MD5.
//
// From the end of the input (FuzzedDataProvider): how the target is made,
// an offset and pattern (two of each), an arbitrary CRC and MD5, the MD5
// checkpoints' spacing, the chunks' size and their number in the ring; the
// rest of the input is the file, cut to an even length of at most MAX_LEN.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "arch/dispatch.h"
#include "crc/crc32.h"
#include "confirm/sweep.h"
#include "reference.h"
#include "search/pattern_table.h"
#include "search/scan.h"

namespace {

using pairmend::Candidate;
using pairmend::Match;

constexpr size_t MAX_LEN = 320;  // five blocks: the tail cases and a few more

enum class Target {
  change,            // CRC and MD5 of the file with one two-byte change
  change_crc,        // the change's CRC, an arbitrary MD5
  arbitrary,         // both arbitrary
  two_changes,       // CRC of one change, MD5 of another
  unchanged,         // the file's own CRC and MD5
  unchanged_crc,     // the file's own CRC, an arbitrary MD5
  count
};

struct Change {
  size_t offset;  // even
  uint16_t pattern;
};

std::vector<uint8_t> apply(std::vector<uint8_t> file, const Change& c) {
  file[c.offset] ^= static_cast<uint8_t>(c.pattern & 0xFF);
  file[c.offset + 1] ^= static_cast<uint8_t>(c.pattern >> 8);
  return file;
}

// effects[p][j]: what flipping bit j (value 1 << j) of byte p does to the
// file's CRC. The last byte's effect is one register step; every earlier
// byte's is the next byte's carried through one more zero byte.
__attribute__((no_sanitize("coverage")))
std::vector<std::array<uint32_t, 8>> bit_effects(size_t len) {
  std::vector<std::array<uint32_t, 8>> effects(len);
  for (unsigned j = 0; j < 8; ++j) {
    uint32_t effect = fuzzref::crc32_raw_byte(0, static_cast<uint8_t>(1u << j));
    for (size_t p = len; p-- > 0;) {
      effects[p][j] = effect;
      effect = fuzzref::crc32_raw_byte(effect, 0);
    }
  }
  return effects;
}

// The CRC changes of the 256 values of one byte.
__attribute__((no_sanitize("coverage")))
std::array<uint32_t, 256> byte_changes(const std::array<uint32_t, 8>& effect) {
  std::array<uint32_t, 256> changes{};
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned j = 0; j < 8; ++j) {
      if ((b >> j) & 1) changes[b] ^= effect[j];
    }
  }
  return changes;
}

// Every even offset and every pattern whose CRC change is the syndrome.
// The harness's own loops carry no coverage feedback: they are the same
// for every input, and their comparisons would cost far more than the
// library's whole run.
__attribute__((noinline, no_sanitize("coverage")))
std::vector<Candidate> brute_force_crc(const std::vector<std::array<uint32_t, 8>>& effects, uint32_t syndrome) {
  std::vector<Candidate> found;
  for (size_t a = 0; a + 1 < effects.size(); a += 2) {
    const auto lo = byte_changes(effects[a]);
    const auto hi = byte_changes(effects[a + 1]);
    for (unsigned h = 0; h < 256; ++h) {
      const uint32_t want = syndrome ^ hi[h];
      unsigned hits = 0;
      for (unsigned l = 0; l < 256; ++l) hits += lo[l] == want;
      if (hits == 0) continue;
      for (unsigned l = 0; l < 256; ++l) {
        if (lo[l] == want) found.push_back({a, static_cast<uint16_t>(h << 8 | l)});
      }
    }
  }
  return found;
}

// The pattern table depends on the length alone, and building it is most
// of a run's time under the sanitizers: each length's is built once, on
// its first input, and kept (2 MiB each, at most MAX_LEN / 2 of them).
const pairmend::PatternTable& pattern_table(size_t len) {
  static std::map<size_t, pairmend::PatternTable> built;
  auto it = built.find(len);
  if (it == built.end()) it = built.emplace(len, pairmend::build_pattern_table(len)).first;
  return it->second;
}

void report_lists(const char* what, const std::vector<Candidate>& got, const std::vector<Candidate>& want) {
  std::fprintf(stderr, "%s: library %zu, brute force %zu\n", what, got.size(), want.size());
  for (const Candidate& c : got) std::fprintf(stderr, "  library     %zu %04x\n", static_cast<size_t>(c.offset), c.pattern);
  for (const Candidate& c : want) std::fprintf(stderr, "  brute force %zu %04x\n", static_cast<size_t>(c.offset), c.pattern);
}

void report_lists(const char* what, const std::vector<Match>& got, const std::vector<Match>& want) {
  std::fprintf(stderr, "%s: library %zu, brute force %zu\n", what, got.size(), want.size());
  for (const Match& m : got) {
    std::fprintf(stderr, "  library     %zu %02x %02x\n", static_cast<size_t>(m.offset), m.corrected[0], m.corrected[1]);
  }
  for (const Match& m : want) {
    std::fprintf(stderr, "  brute force %zu %02x %02x\n", static_cast<size_t>(m.offset), m.corrected[0], m.corrected[1]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  FuzzedDataProvider provider(input, size);
  const auto how = static_cast<Target>(provider.ConsumeIntegralInRange<int>(0, static_cast<int>(Target::count) - 1));
  const uint16_t where[2] = {provider.ConsumeIntegral<uint16_t>(), provider.ConsumeIntegral<uint16_t>()};
  const uint16_t patterns[2] = {provider.ConsumeIntegral<uint16_t>(), provider.ConsumeIntegral<uint16_t>()};
  const uint32_t any_crc = provider.ConsumeIntegral<uint32_t>();
  pairmend::Md5Digest any_md5{};
  for (uint8_t& b : any_md5) b = provider.ConsumeIntegral<uint8_t>();
  // MD5 checkpoints every one to six blocks and chunks of one to four
  // checkpoints, so that a file of a few hundred bytes spans several of
  // each, and batches start from any of them and run over many chunks.
  pairmend::PassLayout layout;
  layout.spacing = 64 * provider.ConsumeIntegralInRange<uint64_t>(1, 6);
  layout.chunk_bytes = layout.spacing * provider.ConsumeIntegralInRange<uint64_t>(1, 4);
  layout.ring_chunks = provider.ConsumeIntegralInRange<unsigned>(1, 4);
  std::vector<uint8_t> file = provider.ConsumeRemainingBytes<uint8_t>();
  if (file.size() > MAX_LEN) file.resize(MAX_LEN);
  file.resize(std::max<size_t>(2, file.size() / 2 * 2));
  const size_t len = file.size();
  const Change changes[2] = {{where[0] % (len / 2) * 2, patterns[0]}, {where[1] % (len / 2) * 2, patterns[1]}};

  const uint32_t file_crc = fuzzref::crc32_bitwise(0, file);
  uint32_t target_crc = any_crc;
  pairmend::Md5Digest target_md5 = any_md5;
  switch (how) {
    case Target::change:
      target_crc = fuzzref::crc32_bitwise(0, apply(file, changes[0]));
      target_md5 = fuzzref::md5(apply(file, changes[0]));
      break;
    case Target::change_crc:
      target_crc = fuzzref::crc32_bitwise(0, apply(file, changes[0]));
      break;
    case Target::arbitrary:
      break;
    case Target::two_changes:
      target_crc = fuzzref::crc32_bitwise(0, apply(file, changes[0]));
      target_md5 = fuzzref::md5(apply(file, changes[1]));
      break;
    case Target::unchanged:
      target_crc = file_crc;
      target_md5 = fuzzref::md5(file);
      break;
    case Target::unchanged_crc:
    case Target::count:
      target_crc = file_crc;
      break;
  }
  const uint32_t syndrome = target_crc ^ file_crc;

  // ---- brute force ----
  const auto effects = bit_effects(len);
  {
    // The effects must add up to the real change for the input's own change.
    const auto lo = byte_changes(effects[changes[0].offset]);
    const auto hi = byte_changes(effects[changes[0].offset + 1]);
    fuzzref::expect((lo[changes[0].pattern & 0xFF] ^ hi[changes[0].pattern >> 8]) ==
                        (fuzzref::crc32_bitwise(0, apply(file, changes[0])) ^ file_crc),
                    "the harness's bit effects do not add up to a bitwise CRC");
  }
  const std::vector<Candidate> crc_matches = brute_force_crc(effects, syndrome);
  std::vector<Match> md5_matches;
  for (const Candidate& c : crc_matches) {
    const std::vector<uint8_t> corrected = apply(file, {static_cast<size_t>(c.offset), c.pattern});
    fuzzref::expect(fuzzref::crc32_bitwise(0, corrected) == target_crc,
                    "a brute-force CRC match fails the full bitwise CRC");
    if (fuzzref::md5(corrected) == target_md5) {
      md5_matches.push_back({c.offset,
                             {corrected[c.offset], corrected[c.offset + 1]},
                             {file[c.offset], file[c.offset + 1]}});
    }
  }
  if (how == Target::change || how == Target::change_crc || how == Target::two_changes) {
    const Candidate made{changes[0].offset, changes[0].pattern};
    fuzzref::expect(std::find(crc_matches.begin(), crc_matches.end(), made) != crc_matches.end(),
                    "the brute force missed the change the target was made from");
  }

  // ---- the library, as the program runs it ----
  const std::span<const uint8_t> infile(file);
  fuzzref::expect((target_crc ^ pairmend::crc32_of(infile)) == syndrome, "crc32_of differs from the bitwise CRC");
  const auto pass_over = [&] {
    auto at = std::make_shared<size_t>(0);
    pairmend::ChunkSource source{[&file, at](uint8_t* into, uint64_t want) {
                                   const size_t n = static_cast<size_t>(std::min<uint64_t>(want, file.size() - *at));
                                   std::memcpy(into, file.data() + *at, n);
                                   *at += n;
                                   return uint64_t{n};
                                 },
                                 [] { return true; }};
    return std::make_unique<pairmend::FilePass>(source, len, file_crc, layout);
  };
  const auto sweep = [&](const std::vector<Candidate>& pairs, const pairmend::Md5LanesKernelEntry& kernel) {
    // The confirmation takes each pair as the Burst of its pattern, as the search hands it over.
    std::vector<pairmend::Burst> list;
    for (const Candidate& c : pairs) list.push_back({c.offset, c.pattern});
    const auto pass = pass_over();
    const pairmend::SweepKernels kernels{&kernel, &pairmend::narrower_lanes_kernel(kernel), {}, true};
    pairmend::check_candidates(len, list);
    const auto batches = pairmend::plan_share(len, layout.spacing, list, {}, kernels.wide->lanes,
                                              kernels.narrow->lanes, pairmend::default_worker_pool().thread_count());
    auto found = pairmend::sweep_candidates(*pass, list, batches, target_md5, pairmend::default_worker_pool(), kernels);
    fuzzref::expect(!pass->changed(), "the file pass says an unchanged file changed");
    fuzzref::expect(pass->digest() == fuzzref::md5(file), "the file pass's MD5 differs from the RFC's");
    return found;
  };
  const pairmend::PatternTable& table = pattern_table(len);
  {
    // Offset 0's change of the input's pattern leads back to the pattern.
    const uint16_t k = patterns[1];
    const uint32_t change = byte_changes(effects[0])[k & 0xFF] ^ byte_changes(effects[1])[k >> 8];
    const auto found = table.find(change);
    fuzzref::expect(found && *found == k, "the pattern table does not map a pattern's change back to it");
  }

  std::vector<Candidate> candidates;
  std::vector<Match> matches;
  if (syndrome == 0) {
    for (size_t a = 0; a < len; a += 2) candidates.push_back({a, 0});
    const auto pass = pass_over();
    pairmend::drain(*pass);
    if (pass->digest() == target_md5) {
      for (size_t a = 0; a < len; a += 2) matches.push_back({a, {file[a], file[a + 1]}, {file[a], file[a + 1]}});
    }
    // Not the program's path, but within the scan's word: with syndrome 0
    // every even offset has the zero pattern.
    const std::vector<Candidate> scanned = pairmend::scan_offsets(len, syndrome, table);
    if (scanned != candidates) {
      report_lists("scan_offsets with syndrome 0", scanned, candidates);
      fuzzref::disagree("scan_offsets with syndrome 0 is not every even offset with pattern 0");
    }
  } else {
    candidates = pairmend::scan_offsets(len, syndrome, table);
    fuzzref::expect(std::is_sorted(candidates.begin(), candidates.end()), "scan_offsets is not ascending");
    if (!candidates.empty()) {
      matches = sweep(candidates, pairmend::kernels().md5_lanes);
    }
  }
  if (candidates != crc_matches) {
    report_lists("CRC candidates", candidates, crc_matches);
    fuzzref::disagree("the CRC candidates differ from the brute force");
  }
  if (matches != md5_matches) {
    report_lists("repairs", matches, md5_matches);
    fuzzref::disagree("the confirmed repairs differ from the brute force");
  }

  // The same candidates through every lane kernel this processor runs;
  // with syndrome 0 that is the one case with many candidates per batch.
  if (!candidates.empty()) {
    for (const auto& kernel : pairmend::md5_lanes_kernels()) {
      if (!pairmend::cpu_runs(kernel.needs)) continue;
      const std::vector<Match> by_kernel = sweep(candidates, kernel);
      if (by_kernel != md5_matches) {
        std::fprintf(stderr, "lane kernel %s\n", kernel.name);
        report_lists("repairs", by_kernel, md5_matches);
        fuzzref::disagree("a lane kernel's confirmed repairs differ from the brute force");
      }
    }
  }
  return 0;
}
