// The record, all integers little-endian:
//   "PMSWEEP\n", the version (u32),
//   the key: length (u64), time of change (i64), file CRC-32 (u32),
//     target CRC-32 (u32), target MD5 (16 bytes), chunk bytes (u64),
//     checkpoint spacing (u64), shape (u8), shape searched before (u8),
//     order (u8),
//   the points: their count (u64), then each one's position (u64), file
//     MD5 words (4 u32) and CRC-32 (u32): 28 bytes,
//   the lanes: their count (u64), then each one's candidate (u64), point
//     (u32), words (4 u32) and found bytes (4): 32 bytes,
//   the window's first offset (u64), the group's first and end offsets
//     (u64 each), whether the search is over (u8: 0 or 1),
//   the matches before it: their count (u64), then each one's offset (u64),
//     corrected bytes (4) and found bytes (4): 16 bytes,
//   the MD5 of everything before it (16 bytes).
#include "confirm/sweep_record.h"

#include <cstring>

namespace pairmend {

namespace {

constexpr char MAGIC[8] = {'P', 'M', 'S', 'W', 'E', 'E', 'P', '\n'};
constexpr size_t POINT_BYTES = 28;
constexpr size_t LANE_BYTES = 32;
constexpr size_t MATCH_BYTES = 16;

struct Writer {
  std::vector<uint8_t> bytes;
  void put(uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  void put(std::span<const uint8_t> raw) { bytes.insert(bytes.end(), raw.begin(), raw.end()); }
};

struct Reader {
  std::span<const uint8_t> bytes;
  bool good = true;
  uint64_t get(size_t size) {
    if (bytes.size() < size) {
      good = false;
      return 0;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value |= uint64_t{bytes[i]} << (8 * i);
    bytes = bytes.subspan(size);
    return value;
  }
  template <size_t N>
  std::array<uint8_t, N> raw() {
    std::array<uint8_t, N> out{};
    if (bytes.size() < N) {
      good = false;
      return out;
    }
    std::memcpy(out.data(), bytes.data(), N);
    bytes = bytes.subspan(N);
    return out;
  }
};

void put_key(Writer& w, const SweepKey& key) {
  w.put(key.length, 8);
  w.put(static_cast<uint64_t>(key.modified), 8);
  w.put(key.file_crc, 4);
  w.put(key.target_crc, 4);
  w.put(key.target_md5);
  w.put(key.chunk_bytes, 8);
  w.put(key.spacing, 8);
  w.put(key.shape, 1);
  w.put(key.searched, 1);
  w.put(key.order, 1);
}

SweepKey get_key(Reader& r) {
  SweepKey key;
  key.length = r.get(8);
  key.modified = static_cast<int64_t>(r.get(8));
  key.file_crc = static_cast<uint32_t>(r.get(4));
  key.target_crc = static_cast<uint32_t>(r.get(4));
  key.target_md5 = r.raw<16>();
  key.chunk_bytes = r.get(8);
  key.spacing = r.get(8);
  key.shape = static_cast<uint32_t>(r.get(1));
  key.searched = static_cast<uint32_t>(r.get(1));
  key.order = r.get(1);
  return key;
}

Md5Digest md5_of(std::span<const uint8_t> bytes) {
  Md5Context context;
  context.consume(bytes);
  return compute(context);
}

}  // namespace

std::vector<uint8_t> encode_sweep(const SweepKey& key, const SweepState& state) {
  Writer w;
  w.bytes.reserve(120 + POINT_BYTES * state.points.size() + LANE_BYTES * state.lanes.size());
  w.put(std::span(reinterpret_cast<const uint8_t*>(MAGIC), sizeof MAGIC));
  w.put(SWEEP_RECORD_VERSION, 4);
  put_key(w, key);
  w.put(state.points.size(), 8);
  for (const SweepPoint& p : state.points) {
    w.put(p.position, 8);
    for (const uint32_t word : p.file_md5) w.put(word, 4);
    w.put(p.file_crc, 4);
  }
  w.put(state.lanes.size(), 8);
  for (const SavedLane& lane : state.lanes) {
    w.put(lane.candidate, 8);
    w.put(lane.point, 4);
    for (const uint32_t word : lane.words) w.put(word, 4);
    w.put(lane.found);
  }
  w.put(state.window, 8);
  w.put(state.group_begin, 8);
  w.put(state.group_end, 8);
  w.put(state.complete ? 1 : 0, 1);
  w.put(state.found_before.size(), 8);
  for (const Match& m : state.found_before) {
    w.put(m.offset, 8);
    w.put(m.corrected);
    w.put(m.found);
  }
  const Md5Digest sum = md5_of(w.bytes);
  w.put(sum);
  return std::move(w.bytes);
}

std::optional<SweepState> decode_sweep(std::span<const uint8_t> record, const SweepKey& key) {
  if (record.size() < sizeof MAGIC + 16) return std::nullopt;
  const auto body = record.first(record.size() - 16);
  Md5Digest sum;
  std::memcpy(sum.data(), record.data() + body.size(), 16);
  if (std::memcmp(body.data(), MAGIC, sizeof MAGIC) != 0 || md5_of(body) != sum) {
    return std::nullopt;
  }
  Reader r{body.subspan(sizeof MAGIC)};
  if (r.get(4) != SWEEP_RECORD_VERSION || get_key(r) != key || !r.good) return std::nullopt;
  SweepState state;
  // Counts are checked against the bytes left before anything is sized by them.
  const uint64_t points = r.get(8);
  if (!r.good || points > r.bytes.size() / POINT_BYTES) return std::nullopt;
  state.points.resize(static_cast<size_t>(points));
  for (SweepPoint& p : state.points) {
    p.position = r.get(8);
    for (uint32_t& word : p.file_md5) word = static_cast<uint32_t>(r.get(4));
    p.file_crc = static_cast<uint32_t>(r.get(4));
  }
  const uint64_t lanes = r.get(8);
  if (!r.good || lanes > r.bytes.size() / LANE_BYTES) return std::nullopt;
  state.lanes.resize(static_cast<size_t>(lanes));
  for (SavedLane& lane : state.lanes) {
    lane.candidate = r.get(8);
    lane.point = static_cast<uint32_t>(r.get(4));
    for (uint32_t& word : lane.words) word = static_cast<uint32_t>(r.get(4));
    lane.found = r.raw<4>();
  }
  state.window = r.get(8);
  state.group_begin = r.get(8);
  state.group_end = r.get(8);
  if (state.group_end != 0 && state.group_end <= state.group_begin) return std::nullopt;
  const uint64_t complete = r.get(1);
  if (complete > 1) return std::nullopt;
  state.complete = complete == 1;
  const uint64_t matches = r.get(8);
  if (!r.good || matches != r.bytes.size() / MATCH_BYTES || r.bytes.size() % MATCH_BYTES != 0) {
    return std::nullopt;
  }
  state.found_before.resize(static_cast<size_t>(matches));
  for (Match& m : state.found_before) {
    m.offset = r.get(8);
    m.corrected = r.raw<4>();
    m.found = r.raw<4>();
  }
  if (!r.good || !r.bytes.empty() || state.points.empty()) return std::nullopt;
  for (size_t i = 1; i < state.found_before.size(); ++i) {
    if (state.found_before[i].offset < state.found_before[i - 1].offset) return std::nullopt;
  }
  for (size_t i = 1; i < state.points.size(); ++i) {
    if (state.points[i].position <= state.points[i - 1].position) return std::nullopt;
  }
  for (size_t i = 0; i < state.lanes.size(); ++i) {
    if (state.lanes[i].point >= state.points.size()) return std::nullopt;
    if (i > 0 && state.lanes[i].candidate <= state.lanes[i - 1].candidate) return std::nullopt;
  }
  return state;
}

std::string sweep_name(const SweepKey& key) {
  Writer w;
  put_key(w, key);
  const Md5Digest name = md5_of(w.bytes);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : name) {
    text += HEX[b >> 4];
    text += HEX[b & 15];
  }
  return text;
}

}  // namespace pairmend
