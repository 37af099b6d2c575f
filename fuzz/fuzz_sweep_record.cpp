// A saved sweep's record is outside input: a file in the user's state
// folder, or on a cluster's shared file system, that anything may have
// written. Whatever its bytes, reading it must not crash; a sweep that
// goes on from what it reads must find every match where the record was
// the sweep's own; and what a run reports, the matches confirmed again
// from the file's start, must be matches that the RFC's MD5 of the
// corrected file confirms, with the bytes the file has.
//
// The input's first byte says how it makes the record:
//   0: the rest is the record's body after its key, sealed as the program
//      seals it (magic, version and key before it, the checksum after),
//      so that the fuzzer reaches what follows the checksum's test;
//   1: the rest is a whole record, unsealed, which the checksum must turn
//      away;
//   2: the record of a state the sweep itself showed (the next byte picks
//      which), changed at the places the rest gives (pairs of a position
//      and a byte to XOR there), then sealed again: states near genuine
//      ones, which a fuzzer would not find alone.
// A state that reads and fits a fixed file's candidates continues a sweep
// of that file, on the portable kernel, in chunks of 256 bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "arch/dispatch.h"
#include "confirm/sweep.h"
#include "confirm/sweep_record.h"
#include "reference.h"

namespace {

using pairmend::Burst;

constexpr size_t LEN = 2000;
constexpr pairmend::PassLayout LAYOUT{256, 64, 2};

struct Fixture {
  std::vector<uint8_t> file;
  std::vector<Burst> candidates;
  pairmend::Md5Digest target{};
  pairmend::SweepKey key;
  std::vector<uint8_t> sealed_head;  // magic, version and key
  std::vector<pairmend::SweepState> genuine;  // the states a whole sweep showed
  std::vector<pairmend::Match> expected;      // and its matches
  Fixture() {
    for (size_t i = 0; i < LEN; ++i) file.push_back(static_cast<uint8_t>(i * 131 + 7));
    for (uint64_t o = 0; o + 2 <= LEN; o += 38) {
      candidates.push_back({o, static_cast<uint16_t>(o % 3 == 0 ? 0 : o * 5 + 1)});
    }
    target = fuzzref::md5(file);  // pattern 0 gives the file itself
    key = {LEN, 42, 0x1234, 0x5678, target, LAYOUT.chunk_bytes, LAYOUT.spacing};
    std::vector<uint8_t> empty = pairmend::encode_sweep(key, {});
    // The record of no points and no lanes ends with the two counts and
    // the checksum: what comes before them is the head.
    sealed_head.assign(empty.begin(), empty.end() - 16 - 16);
    pairmend::FilePass pass(source_from(file, 0), LEN, fuzzref::crc32_bitwise(0, file), LAYOUT);
    const pairmend::SweepWatch watch{{}, [this](const pairmend::SweepState& s) { genuine.push_back(s); }};
    expected = pairmend::sweep_candidates(pass, candidates, plan({}), target,
                                          pairmend::default_worker_pool(), kernels(), nullptr, watch);
  }
  static pairmend::ChunkSource source_from(const std::vector<uint8_t>& file, uint64_t from) {
    auto at = std::make_shared<size_t>(static_cast<size_t>(from));
    return {[&file, at](uint8_t* into, uint64_t want) {
              const size_t n = std::min<size_t>(want, LEN - *at);
              std::memcpy(into, file.data() + *at, n);
              *at += n;
              return uint64_t{n};
            },
            [] { return true; }};
  }
  static pairmend::SweepKernels kernels() {
    const pairmend::Md5LanesKernelEntry& portable = pairmend::md5_lanes_kernels().back();
    return {&portable, &portable, {}, true};
  }
  std::vector<pairmend::CandidateBatch> plan(std::span<const uint64_t> resumed) const {
    const unsigned lanes = kernels().wide->lanes;
    return pairmend::plan_batches(LEN, LAYOUT.spacing, candidates, lanes, lanes, 2, resumed);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

std::vector<uint8_t> seal(std::vector<uint8_t> record) {
  pairmend::Md5Context sum;
  sum.consume(record);
  const pairmend::Md5Digest digest = pairmend::compute(sum);
  record.insert(record.end(), digest.begin(), digest.end());
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Fixture& f = fixture();
  std::vector<uint8_t> record;
  switch (data[0] % 3) {
    case 0:
      record = f.sealed_head;
      record.insert(record.end(), data + 1, data + size);
      record = seal(std::move(record));
      break;
    case 1:
      record.assign(data + 1, data + size);
      break;
    default: {
      if (size < 2 || f.genuine.empty()) return 0;
      record = pairmend::encode_sweep(f.key, f.genuine[data[1] % f.genuine.size()]);
      record.resize(record.size() - 16);
      for (size_t i = 2; i + 2 < size; i += 3) {
        const size_t at = (size_t{data[i]} << 8 | data[i + 1]) % record.size();
        record[at] ^= data[i + 2];
      }
      record = seal(std::move(record));
    }
  }
  const std::optional<pairmend::SweepState> state = pairmend::decode_sweep(record, f.key);
  if (!state) return 0;
  fuzzref::expect(pairmend::encode_sweep(f.key, *state) == record,
                  "a record that reads is the record of what it reads");
  if (!pairmend::state_fits(*state, f.candidates, LEN, LAYOUT.chunk_bytes, LAYOUT.spacing)) {
    return 0;
  }

  const pairmend::SweepPoint& start = state->points.front();
  // The pass checks the CRC-32 at the end against the whole file's: a
  // state whose point has another CRC-32 ends it early, as a changed file.
  const uint32_t crc = fuzzref::crc32_bitwise(
      start.file_crc, std::span(f.file).subspan(static_cast<size_t>(start.position)));
  pairmend::FilePass pass(Fixture::source_from(f.file, start.position), LEN, crc, LAYOUT, nullptr,
                          start);
  const std::vector<uint64_t> resumed = pairmend::resumed_positions(f.candidates.size(), *state);
  const auto matches =
      pairmend::sweep_candidates(pass, f.candidates, f.plan(resumed), f.target,
                                 pairmend::default_worker_pool(), Fixture::kernels(), nullptr, {},
                                 &*state);
  if (std::find(f.genuine.begin(), f.genuine.end(), *state) != f.genuine.end()) {
    fuzzref::expect(matches == f.expected, "a genuine state continues to the whole sweep's matches");
  }
  // What a run reports: the matches confirmed again from the start.
  pairmend::FilePass again(Fixture::source_from(f.file, 0), LEN, fuzzref::crc32_bitwise(0, f.file),
                           LAYOUT);
  const auto confirmed = pairmend::confirm_matches_again(
      again, matches, f.target, pairmend::default_worker_pool(), Fixture::kernels());
  for (const pairmend::Match& m : confirmed) {
    fuzzref::expect(m.found[0] == f.file[m.offset] && m.found[1] == f.file[m.offset + 1],
                    "a match shows bytes the file does not have");
  }
  for (const pairmend::Match& m : confirmed) {
    std::vector<uint8_t> fixed = f.file;
    fixed[m.offset] = m.corrected[0];
    fixed[m.offset + 1] = m.corrected[1];
    fuzzref::expect(fuzzref::md5(fixed) == f.target, "a match that MD5 does not confirm");
  }
  return 0;
}
