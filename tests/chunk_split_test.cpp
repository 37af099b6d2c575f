// The division of a chunk's lanes among devices and the processor's
// workers (confirm/chunk_split.h): the least chunk time against a brute
// force over every division of small chunks, the model's correction from
// the times seen, and whole sweeps simulated in virtual time, with
// participants whose true costs stray from their models, on files of
// 64 MiB to 8 GiB, against the processor alone, one device alone and the
// best static division found by brute force.
#include "confirm/chunk_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace pairmend {
namespace {

constexpr double INFINITE_SECONDS = std::numeric_limits<double>::infinity();

// The least chunk time over every division of `lanes` among
// `participants`, whole lanes anywhere: the independent reference.
double least_time(std::span<const LaneCost> participants, uint64_t lanes, uint64_t blocks,
                  size_t from = 0, double so_far = 0) {
  if (from + 1 == participants.size()) {
    return std::max(so_far, chunk_cost(participants[from], lanes, blocks));
  }
  double best = INFINITE_SECONDS;
  for (uint64_t here = 0; here <= lanes; ++here) {
    const double slowest = std::max(so_far, chunk_cost(participants[from], here, blocks));
    best = std::min(best, least_time(participants, lanes - here, blocks, from + 1, slowest));
  }
  return best;
}

TEST(ChunkCost, FloorThroughputBatchesAndFixedCost) {
  const LaneCost gpu{64 / 150e6, 5e12, 0.2e-3, 1, false};
  const LaneCost cores{1e-9, 84e9, 0, 64, false};
  const uint64_t blocks = 65536;  // 4 MiB
  struct Row {
    LaneCost cost;
    uint64_t lanes;
    double seconds;
  };
  const Row rows[] = {
      {gpu, 0, 0},                                        // no lanes: not even the launch
      {gpu, 1, 0.2e-3 + 4194304 / 150e6},                 // the floor: one lane's 4 MiB
      {gpu, 30000, 0.2e-3 + 4194304 / 150e6},             // still the floor
      {gpu, 100000, 0.2e-3 + 100000 * 4194304.0 / 5e12},  // filled
      {cores, 64, 64 * 4194304.0 / 84e9},
      {cores, 65, 128 * 4194304.0 / 84e9},  // a batch short of lanes costs a whole one
      {cores, 1, 64 * 4194304.0 / 84e9},
  };
  for (const Row& row : rows) {
    EXPECT_NEAR(chunk_cost(row.cost, row.lanes, blocks), row.seconds, row.seconds * 1e-12)
        << row.lanes << " lanes";
  }
  LaneCost out = gpu;
  out.out = true;
  EXPECT_EQ(chunk_cost(out, 1, blocks), INFINITE_SECONDS);
  EXPECT_EQ(chunk_cost(out, 0, blocks), 0);
}

// Random small participants: floors from nothing to most of a chunk's
// time, batches of 1 to 8 lanes, fixed costs, some out; each division
// against the brute force.
TEST(SplitChunk, LeastTimeAsEveryDivisionGives) {
  std::mt19937_64 gen(20240611);
  std::uniform_real_distribution<double> unit(0, 1);
  const uint64_t widths[] = {1, 1, 2, 4, 8};
  for (int round = 0; round < 3000; ++round) {
    const size_t count = 1 + gen() % 3;
    const uint64_t blocks = 1 + gen() % 8;
    const uint64_t lanes = gen() % 41;
    std::vector<LaneCost> participants;
    for (size_t i = 0; i < count; ++i) {
      LaneCost p;
      p.throughput = 64 * (1 + 99 * unit(gen));
      p.block_floor = unit(gen) < 0.3 ? 0 : 0.5 * unit(gen);
      p.chunk_seconds = unit(gen) < 0.5 ? 0 : 0.3 * unit(gen);
      p.batch_lanes = widths[gen() % 5];
      p.out = unit(gen) < 0.1;
      participants.push_back(p);
    }
    const ChunkSplit split = split_chunk(participants, lanes, blocks);
    const double least = least_time(participants, lanes, blocks);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(lanes) + " lanes");
    ASSERT_EQ(split.lanes.size(), count);
    if (least == INFINITE_SECONDS) {
      EXPECT_EQ(split.seconds, INFINITE_SECONDS);
      for (const uint64_t n : split.lanes) EXPECT_EQ(n, 0u);
      continue;
    }
    uint64_t sum = 0, partial = 0;
    double slowest = 0;
    for (size_t i = 0; i < count; ++i) {
      sum += split.lanes[i];
      partial += split.lanes[i] % participants[i].batch_lanes != 0;
      if (participants[i].out) {
        EXPECT_EQ(split.lanes[i], 0u);
      }
      slowest = std::max(slowest, chunk_cost(participants[i], split.lanes[i], blocks));
    }
    EXPECT_EQ(sum, lanes);
    EXPECT_LE(partial, 1u) << "only the last lanes may fall short of a batch";
    EXPECT_EQ(split.seconds, slowest);
    EXPECT_LE(split.seconds, least * (1 + 1e-12));
  }
}

TEST(SplitChunk, FloorAboveTheTimeTakesNone) {
  // The cores hash 500 lanes of a 4 MiB chunk in 25 ms, under the
  // graphics processor's floor of 28: it takes none. At 2000 lanes (100
  // ms) it takes most.
  const LaneCost parts[] = {{1e-9, 84e9, 0, 64, false}, {64 / 150e6, 5e12, 0.2e-3, 1, false}};
  const ChunkSplit few = split_chunk(parts, 500, 65536);
  EXPECT_EQ(few.lanes[1], 0u);
  EXPECT_EQ(few.lanes[0], 500u);
  const ChunkSplit many = split_chunk(parts, 2000, 65536);
  EXPECT_GT(many.lanes[1], 1000u);
  EXPECT_LT(many.seconds, chunk_cost(parts[0], 2000, 65536));
  EXPECT_EQ(many.lanes[0] % 64, 0u);
}

TEST(SplitChunk, NoLanesAndNoParticipants) {
  const LaneCost one[] = {{0, 100, 0, 1, false}};
  const ChunkSplit none = split_chunk(one, 0, 10);
  EXPECT_EQ(none.lanes, std::vector<uint64_t>{0});
  EXPECT_EQ(none.seconds, 0);
  const ChunkSplit nobody = split_chunk({}, 5, 10);
  EXPECT_TRUE(nobody.lanes.empty());
  EXPECT_EQ(nobody.seconds, INFINITE_SECONDS);
  const LaneCost gone[] = {{0, 100, 0, 1, true}};
  EXPECT_EQ(split_chunk(gone, 5, 10).seconds, INFINITE_SECONDS);
}

// A model whose participant is faster or slower than it says, corrected
// chunk after chunk from the true times: its share moves at the next
// boundary the way the truth says, and settles at the truth's own split.
TEST(Corrected, SharesMoveTowardTheTruth) {
  const uint64_t blocks = 65536;
  const LaneCost cores{1e-9, 84e9, 0, 64, false};
  const LaneCost gpu{64 / 150e6, 5e12, 0.2e-3, 1, false};
  struct Row {
    const char* what;
    double throughput_error;  // the model's over the truth's
    double floor_error;
    uint64_t lanes;
  };
  const Row rows[] = {
      {"filled, model 2x fast", 2, 1, 200000},
      {"filled, model 3x slow", 1 / 3.0, 1, 200000},
      {"at its floor, floor 2x fast", 1, 0.5, 5000},
      {"at its floor, floor 1.5x slow", 1, 1.5, 5000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const LaneCost truth[] = {cores, gpu};
    std::vector<LaneCost> model = {cores, gpu};
    model[1].throughput *= row.throughput_error;
    model[1].block_floor *= row.floor_error;
    const uint64_t right = split_chunk(truth, row.lanes, blocks).lanes[1];
    const uint64_t first = split_chunk(model, row.lanes, blocks).lanes[1];
    ASSERT_NE(first, right);
    for (int chunk = 0; chunk < 30; ++chunk) {
      const ChunkSplit split = split_chunk(model, row.lanes, blocks);
      if (chunk == 1) {
        // One chunk on: lanes back where it was slow, more where it was fast.
        const bool fewer = split.lanes[1] < first;
        const bool had_too_many = first > right;
        EXPECT_EQ(fewer, had_too_many) << split.lanes[1] << " after " << first;
      }
      for (size_t i = 0; i < 2; ++i) {
        model[i] = corrected(model[i], split.lanes[i], blocks,
                             chunk_cost(truth[i], split.lanes[i], blocks));
      }
    }
    const ChunkSplit settled = split_chunk(model, row.lanes, blocks);
    EXPECT_NEAR(double(settled.lanes[1]), double(right), 0.01 * double(right));
  }
}

TEST(Corrected, TimesThatAgreeOrTellNothing) {
  const LaneCost gpu{64 / 150e6, 5e12, 0.2e-3, 1, false};
  const uint64_t blocks = 65536;
  const auto same = [](const LaneCost& a, const LaneCost& b) {
    return a.throughput == b.throughput && a.block_floor == b.block_floor &&
           a.chunk_seconds == b.chunk_seconds && a.out == b.out;
  };
  // The time it predicted: unchanged, at its floor and filled.
  for (const uint64_t lanes : {100, 100000}) {
    const LaneCost after = corrected(gpu, lanes, blocks, chunk_cost(gpu, lanes, blocks));
    EXPECT_NEAR(after.throughput, gpu.throughput, gpu.throughput * 1e-12);
    EXPECT_NEAR(after.block_floor, gpu.block_floor, gpu.block_floor * 1e-12);
  }
  // No lanes, no time, or a time that is no time at all.
  EXPECT_TRUE(same(corrected(gpu, 0, blocks, 5.0), gpu));
  EXPECT_TRUE(same(corrected(gpu, 10, 0, 5.0), gpu));
  EXPECT_TRUE(same(corrected(gpu, 10, blocks, std::nan("")), gpu));
  EXPECT_TRUE(same(corrected(gpu, 10, blocks, -1.0), gpu));
}

// The simulation. Each participant has a true cost, which its model
// strays from at the start; each chunk its true cost is scaled by a
// jitter of up to 5%, drawn once per participant and chunk from a seeded
// generator, so that the references see the same jitter. The chunks go
// in lockstep, each as long as its slowest participant.
constexpr uint64_t CHUNK_BYTES = uint64_t{4} << 20;
constexpr uint64_t BLOCKS = CHUNK_BYTES / 64;

struct Participant {
  LaneCost truth;
  double throughput_error = 1;  // the model's throughput at the start, over the truth's
  double floor_error = 1;
  bool halves = false;  // its speed halves half-way through the file
  bool faults = false;  // faults at its first chunk of lanes from a third of the way on
};

// Zen 5's cores with AVX-512 (64 lanes a batch), Zen 3's with AVX2 (32).
// Their floor is taken as tiny: one batch on one core (6.4 ms a chunk on
// Zen 5, 19 ms on Zen 3) binds only while a chunk has fewer batches than
// there are cores. Their model comes from a short measurement on cores
// busy with other work: 10% slow.
Participant zen5_cores(double cores) { return {{1e-9, cores * 42e9, 0, 64, false}, 0.9}; }
Participant zen3_cores(double cores) { return {{1e-9, cores * 7e9, 0, 32, false}, 0.9}; }

// An RTX 4090: a lane at 150 MB/s, 5 TB/s filled, 0.2 ms a chunk to send
// the chunk and launch. Its self-test's lanes fill it by half, its floor
// is measured by one lane.
Participant rtx4090() { return {{64 / 150e6, 5e12, 0.2e-3, 1, false}, 0.5}; }
// PoCL on the processor: a lane at about one core's plain MD5, 600 MB/s.
LaneCost pocl(double throughput) { return {64 / 600e6, throughput, 0.2e-3, 1, false}; }

enum class Reference { first_alone, best_static };

struct Check {
  Reference reference;
  double bound;  // the most the simulated time may be, over the reference's
};

struct Case {
  std::string name;
  std::vector<Participant> participants;
  std::vector<Check> checks;
};

std::vector<Case> cases() {
  // A device 10x slower than the cores, whose self-test, on idle cores,
  // flattered it 2x.
  Participant slow_for_2 = {pocl(2 * 42e9 / 10), 2};
  Participant slow_for_15 = {pocl(15 * 42e9 / 10), 2};
  // Two equal devices whose models are 25% off, either way. Devices of
  // throughput, not latency: two RTX 4090s cannot halve a file of pairs,
  // each at its floor of 28 ms a chunk until some 35,000 lanes.
  Participant pocl_a = {pocl(20e9), 1.25};
  Participant pocl_b = {pocl(20e9), 0.8};
  // An integrated GPU: a lane at 100 MB/s, 250 GB/s filled, its model 25%
  // fast. Were it 3x fast, the first chunk it took part in would cost 3x
  // its prediction, and 16 chunks (64 MiB of 3-byte bursts) are too few to
  // make that up: 1.08x the discrete one alone.
  Participant igpu = {{64 / 100e6, 5e12 / 20, 0.2e-3, 1, false}, 1.25};
  Participant halving = rtx4090();
  halving.halves = true;
  Participant faulting = rtx4090();
  faulting.faults = true;
  const std::vector<Check> with_gpu = {{Reference::first_alone, 1.0},
                                       {Reference::best_static, 1.1}};
  const std::vector<Check> beside_slow = {{Reference::first_alone, 1.02}};
  const std::vector<Check> knowing = {{Reference::best_static, 1.1}};
  return {
      {"2 Zen 5 cores + RTX 4090", {zen5_cores(2), rtx4090()}, with_gpu},
      {"15 Zen 5 cores + RTX 4090", {zen5_cores(15), rtx4090()}, with_gpu},
      {"2 Zen 3 cores + RTX 4090", {zen3_cores(2), rtx4090()}, with_gpu},
      {"15 Zen 3 cores + RTX 4090", {zen3_cores(15), rtx4090()}, with_gpu},
      {"2 Zen 5 cores + a device 10x slower", {zen5_cores(2), slow_for_2}, beside_slow},
      {"15 Zen 5 cores + a device 10x slower", {zen5_cores(15), slow_for_15}, beside_slow},
      {"two equal devices, no cores", {pocl_a, pocl_b}, {{Reference::first_alone, 0.55}}},
      {"RTX 4090 + an iGPU 20x slower", {rtx4090(), igpu}, beside_slow},
      {"15 Zen 5 cores + RTX 4090 halving", {zen5_cores(15), halving}, knowing},
      {"2 Zen 3 cores + RTX 4090 halving", {zen3_cores(2), halving}, knowing},
      {"15 Zen 5 cores + RTX 4090 faulting", {zen5_cores(15), faulting}, knowing},
      {"2 Zen 3 cores + RTX 4090 faulting", {zen3_cores(2), faulting}, knowing},
  };
}

// The lanes live in each chunk of a file of `bytes`, with candidates at
// random offsets, one per `spacing` bytes on average, as a random file's
// are: each lane from its candidate's chunk to the file's end (a lane
// that starts part way through a chunk counts as a whole one there).
std::vector<uint64_t> live_lanes(uint64_t bytes, uint64_t spacing, uint64_t seed) {
  const size_t chunks = static_cast<size_t>(bytes / CHUNK_BYTES);
  std::vector<uint64_t> live(chunks, 0);
  std::mt19937_64 gen(seed);
  for (uint64_t i = 0; i < bytes / spacing; ++i) {
    ++live[static_cast<size_t>(gen() % bytes / CHUNK_BYTES)];
  }
  for (size_t c = 1; c < chunks; ++c) live[c] += live[c - 1];
  return live;
}

struct Machine {
  std::vector<Participant> participants;
  std::vector<std::vector<double>> jitter;  // per participant, per chunk
  size_t chunks = 0;
};

Machine machine(const Case& c, size_t chunks, uint64_t seed) {
  Machine m{c.participants, {}, chunks};
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> jitter(0.95, 1.05);
  for (size_t i = 0; i < c.participants.size(); ++i) {
    m.jitter.emplace_back();
    for (size_t k = 0; k < chunks; ++k) m.jitter.back().push_back(jitter(gen));
  }
  return m;
}

size_t fault_from(const Machine& m) { return m.chunks / 3; }

// Participant `i`'s true time for `lanes` lanes of chunk `chunk`.
double actual(const Machine& m, size_t i, size_t chunk, uint64_t lanes) {
  const Participant& p = m.participants[i];
  LaneCost truth = p.truth;
  if (p.halves && chunk >= m.chunks / 2) {
    truth.block_floor *= 2;
    truth.throughput /= 2;
  }
  return chunk_cost(truth, lanes, BLOCKS) * m.jitter[i][chunk];
}

// The sweep as the model runs it: each chunk split by the models, which
// are then corrected from the true times. A fault is seen once the
// participant's run ends; its lanes are then split among the others,
// who hash them after the chunk's own.
double modelled_seconds(const Machine& m, const std::vector<uint64_t>& live) {
  std::vector<LaneCost> models;
  for (const Participant& p : m.participants) {
    LaneCost model = p.truth;
    model.throughput *= p.throughput_error;
    model.block_floor *= p.floor_error;
    models.push_back(model);
  }
  double total = 0;
  for (size_t chunk = 0; chunk < m.chunks; ++chunk) {
    const ChunkSplit split = split_chunk(models, live[chunk], BLOCKS);
    double slowest = 0;
    uint64_t given_back = 0;
    for (size_t i = 0; i < models.size(); ++i) {
      if (split.lanes[i] == 0) continue;
      const double seconds = actual(m, i, chunk, split.lanes[i]);
      slowest = std::max(slowest, seconds);
      if (m.participants[i].faults && chunk >= fault_from(m)) {
        models[i].out = true;
        given_back += split.lanes[i];
      } else {
        models[i] = corrected(models[i], split.lanes[i], BLOCKS, seconds);
      }
    }
    total += slowest;
    if (given_back > 0) {
      const ChunkSplit again = split_chunk(models, given_back, BLOCKS);
      double redo = 0;
      for (size_t i = 0; i < models.size(); ++i) {
        redo = std::max(redo, actual(m, i, chunk, again.lanes[i]));
      }
      total += redo;
    }
  }
  return total;
}

// Chunks [from, to) with `fraction` of each chunk's lanes to the second
// participant, the rest to the first.
double static_seconds(const Machine& m, const std::vector<uint64_t>& live, double fraction,
                      size_t from, size_t to) {
  double total = 0;
  for (size_t chunk = from; chunk < to; ++chunk) {
    const uint64_t second = static_cast<uint64_t>(std::llround(fraction * double(live[chunk])));
    total += std::max(actual(m, 0, chunk, live[chunk] - second), actual(m, 1, chunk, second));
  }
  return total;
}

// The best static split, by brute force over fractions in steps of
// 1/1000. Where the second participant halves or faults, the split knows
// it: the best fraction before and the best after are found apart, and
// after a fault the first participant hashes alone.
double best_static_seconds(const Machine& m, const std::vector<uint64_t>& live) {
  const Participant& second = m.participants[1];
  const size_t change = second.halves ? m.chunks / 2 : second.faults ? fault_from(m) : m.chunks;
  double total = 0;
  const auto best = [&](size_t from, size_t to) {
    double least = INFINITE_SECONDS;
    for (int step = 0; step <= 1000; ++step) {
      least = std::min(least, static_seconds(m, live, step / 1000.0, from, to));
    }
    return least;
  };
  total += best(0, change);
  total += second.faults ? static_seconds(m, live, 0, change, m.chunks) : best(change, m.chunks);
  return total;
}

TEST(ChunkSplitSimulation, SweepsInVirtualTime) {
  struct Shape {
    const char* name;
    uint64_t spacing;  // bytes a candidate, on average
  };
  // Aligned pairs: one candidate per 128 KiB of a random file. Bursts of
  // up to 3 bytes: one per 256.
  const Shape shapes[] = {{"pair", uint64_t{128} << 10}, {"3", 256}};
  const uint64_t sizes[] = {uint64_t{64} << 20,  uint64_t{128} << 20, uint64_t{256} << 20,
                            uint64_t{512} << 20, uint64_t{1} << 30,   uint64_t{2} << 30,
                            uint64_t{4} << 30,   uint64_t{8} << 30};
  std::printf("%-8s %-5s %-38s %14s %-18s %14s %7s %6s\n", "file", "shape", "case", "simulated s",
              "reference", "reference s", "ratio", "bound");
  // Per case and check, in the table's order: the highest ratio, and where.
  struct Worst {
    std::string what;
    double ratio = 0;
    std::string where;
    double bound = 0;
  };
  std::vector<Worst> worst;
  uint64_t seed = 1;
  for (const uint64_t bytes : sizes) {
    for (const Shape& shape : shapes) {
      const std::vector<uint64_t> live = live_lanes(bytes, shape.spacing, ++seed);
      for (const Case& c : cases()) {
        const Machine m = machine(c, live.size(), ++seed);
        const double simulated = modelled_seconds(m, live);
        for (const Check& check : c.checks) {
          const double reference = check.reference == Reference::first_alone
                                       ? static_seconds(m, live, 0, 0, m.chunks)
                                       : best_static_seconds(m, live);
          const char* reference_name =
              check.reference == Reference::best_static ? "best static split" : "first alone";
          const double ratio = simulated / reference;
          const std::string size_text = bytes >= uint64_t{1} << 30
                                            ? std::to_string(bytes >> 30) + " GiB"
                                            : std::to_string(bytes >> 20) + " MiB";
          std::printf("%-8s %-5s %-38s %14.3f %-18s %14.3f %7.4f %6.2f\n", size_text.c_str(),
                      shape.name, c.name.c_str(), simulated, reference_name, reference, ratio,
                      check.bound);
          EXPECT_LE(ratio, check.bound * (1 + 1e-12))
              << size_text << ", " << shape.name << ", " << c.name << " against " << reference_name;
          const std::string what = c.name + " / " + reference_name;
          auto row = std::find_if(worst.begin(), worst.end(),
                                  [&](const Worst& w) { return w.what == what; });
          if (row == worst.end()) row = worst.insert(worst.end(), {what, 0, "", check.bound});
          if (ratio > row->ratio) *row = {what, ratio, size_text + ", " + shape.name, check.bound};
        }
      }
    }
  }
  std::printf("\n%-58s %7s %-16s %6s\n", "case / reference", "worst", "at", "bound");
  for (const Worst& w : worst) {
    std::printf("%-58s %7.4f %-16s %6.2f\n", w.what.c_str(), w.ratio, w.where.c_str(), w.bound);
  }
}

}  // namespace
}  // namespace pairmend
