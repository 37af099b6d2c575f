// The sweep's read of the file: one thread reads it from its start (or
// from the chunk boundary where a saved sweep stopped), chunk by chunk,
// into a small ring of buffers, and follows it with the file's own MD5 and
// CRC-32. Each chunk carries the file's MD5 chaining words at every
// checkpoint in it, where batches of candidates start; the batches then
// hash the same chunk while it is in memory. Memory stays a few chunks,
// whatever the file's size. Also the pass's shape (chunk size, ring,
// checkpoint spacing) and where it gets the bytes (ChunkSource).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "md5/md5.h"
#include "confirm/sweep_state.h"
#include "parallel/work_counter.h"
#include "platform/platform.h"

namespace pairmend {

// Bytes of the file per chunk. Each chunk costs one wake-up of the
// workers for every batch under way; at 4 MiB that is below 1% of even
// the first chunks' work (one 64-lane batch: about 10 ms).
inline constexpr uint64_t SWEEP_CHUNK_BYTES = uint64_t{4} << 20;

// Chunks in the ring: up to two being hashed by the batches (a batch may
// run a chunk ahead of the slowest, so that no worker waits for it), the
// rest read and hashed ahead by the pass, which moves at one MD5 stream's
// speed.
inline constexpr unsigned SWEEP_RING_CHUNKS = 8;

// Far enough apart to keep each chunk's table small, near enough that a
// batch rarely hashes much before its first candidate.
inline constexpr uint64_t MD5_CHECKPOINT_BYTES = 16384;
static_assert(MD5_CHECKPOINT_BYTES % 64 == 0, "checkpoints fall on block boundaries");
static_assert(SWEEP_CHUNK_BYTES % MD5_CHECKPOINT_BYTES == 0, "chunks start at checkpoints");

// Where the pass gets the file's bytes.
struct ChunkSource {
  // Reads at most `want` bytes into `into` from where the last read ended;
  // returns how many, 0 at the end. A read error stops the program there.
  std::function<uint64_t(uint8_t* into, uint64_t want)> read;
  // Whether the file is still as it was when its length and CRC-32 were
  // taken (its size and time of change); asked after every chunk.
  std::function<bool()> unchanged;
};

// Reads exactly `size` bytes into `into`, in as many reads as it takes;
// false when the file ends first.
bool read_exactly(const ChunkSource& source, uint8_t* into, uint64_t size);

// Whether the file ends where the reads have got to, and is still as it
// was at its first read (its size and time of change).
bool ends_unchanged(const ChunkSource& source);

// The pass's shape. Tests and fuzzing make both sizes small, so that a
// file of a few hundred bytes spans many chunks and checkpoints.
struct PassLayout {
  uint64_t chunk_bytes = SWEEP_CHUNK_BYTES;         // a multiple of `spacing`
  uint64_t spacing = MD5_CHECKPOINT_BYTES;          // a multiple of 64
  unsigned ring_chunks = SWEEP_RING_CHUNKS;                 // at least 1
};

// What an earlier pass over the whole file found: the file's state at
// every chunk boundary. A pass whose lanes start only before `hash_until`
// takes the file's MD5 from them past it, and reads the rest at the speed
// of the read and the CRC-32: one MD5 stream runs at about 0.7 GB/s, the
// page cache several times faster, and a group of candidates near the
// file's end reads the whole rest of it.
struct KnownPoints {
  std::shared_ptr<const std::vector<SweepPoint>> points;  // ascending positions
  uint64_t hash_until = UINT64_MAX;
};

// One chunk of the file, read and hashed by the pass.
struct PassChunk {
  uint64_t start = 0;  // its first byte's offset: a multiple of chunk_bytes
  uint64_t size = 0;   // chunk_bytes, but for the last chunk
  const uint8_t* bytes = nullptr;
  // The file's MD5 chaining words at start + i * spacing, for each such
  // point in the chunk that starts a block of the file (a batch can start
  // there).
  std::vector<std::array<uint32_t, 4>> checkpoints;
  // After the chunk's whole blocks: the file's MD5 chaining words, and
  // the CRC-32 of every byte up to the chunk's end.
  std::array<uint32_t, 4> md5_after{};
  uint32_t crc_after = 0;
  bool last = false;
};

// The pass over a file of `length` bytes whose CRC-32 a first read found
// to be `crc`. It starts reading at once, on a thread of its own, into
// the ring's free chunks: those the caller has not taken, or has handed
// back.
// A file whose bytes, length or time of change differ from the first
// read's ends the pass early: next() then gives no more chunks, and
// changed() says so.
// A pass that continues a saved sweep starts at a chunk boundary, `start`,
// with the file's MD5 and CRC-32 there, and its source reads from there;
// the CRC-32 at the end is still checked against the whole file's.
class FilePass {
 public:
  FilePass(ChunkSource source, uint64_t length, uint32_t crc, const PassLayout& layout = {},
           WorkCounter* progress = nullptr, const std::optional<SweepPoint>& start = {},
           KnownPoints known = {});
  ~FilePass();
  FilePass(const FilePass&) = delete;
  FilePass& operator=(const FilePass&) = delete;

  uint64_t length() const { return length_; }
  const PassLayout& layout() const { return layout_; }
  // Where the first chunk starts.
  uint64_t start() const { return start_; }

  // The next chunk in the file's order, once read and hashed; null after
  // the last one, or once the file has changed. The caller may hold up to
  // slots() chunks, and hands them back with release() in the same order.
  const PassChunk* next();
  void release(const PassChunk* chunk);
  size_t slots() const { return slots_.size(); }

  // Whether the file changed while the pass read it. Final once next() has
  // given null.
  bool changed();

  // The chunk boundary at `position` where the pass started or that it has
  // passed, as a point
  // where another pass over the rest of the file can start: a wider
  // shape's next window of candidates starts there (engine/search.h).
  // None for a boundary it has not reached, or one that is no point
  // (the file's start or end, or no chunk boundary).
  std::optional<SweepPoint> point_at(uint64_t position);

  // The blocks that end the file (its last bytes, the padding and the
  // length), once the last chunk has been given; and the file's MD5.
  const Md5Tail& tail() const { return tail_; }
  Md5Digest digest();

  // Once the last chunk has been given: every chunk boundary passed, as
  // points (a later pass's KnownPoints), and the seconds the pass spent
  // reading and taking the CRC-32, that is without the MD5, for the bytes
  // it read.
  std::vector<SweepPoint> points();
  double read_seconds();

 private:
  struct Slot {
    PassChunk chunk;
    MemoryBlock buffer;
    bool ready = false;  // read and hashed; the caller may take it
  };

  void run();
  bool fill(Slot& slot, uint64_t start);

  ChunkSource source_;
  const uint64_t length_;
  const uint32_t crc_;
  const PassLayout layout_;
  uint64_t start_ = 0;
  WorkCounter* progress_;
  const KnownPoints known_;
  std::vector<Slot> slots_;
  double read_seconds_ = 0;  // the pass's thread's alone until it has ended

  // The pass's own running state, used only by its thread.
  std::array<uint32_t, 4> md5_;
  uint32_t running_crc_ = 0;

  std::mutex mutex_;
  std::condition_variable advanced_;
  uint64_t taken_ = 0;     // chunks handed to the caller
  uint64_t released_ = 0;  // chunks handed back
  bool ended_ = false;     // no more chunks will be ready
  bool changed_ = false;
  bool stopping_ = false;
  Md5Tail tail_;
  Md5Digest digest_{};
  std::vector<SweepPoint> passed_;  // the chunk boundaries behind the chunks read, ascending
  std::thread thread_;
};

// Every chunk, given and handed back at once: for a pass that only the
// file's own MD5 is wanted from.
void drain(FilePass& pass);

}  // namespace pairmend
