// Reading a file of any kind, written once over a function that reads some
// bytes: to its end (read_to_end, for read_rest_of_file in input_file.cpp)
// and, for a small file, whole up to a bound (read_at_most, for each OS
// file's read_small_file).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <variant>
#include <vector>

#include "platform/platform.h"

namespace pairmend {

// read_some(into, want) reads at most want bytes (want is at most 16 MiB)
// and returns how many, 0 at the end of the file, or the error.
//
// The size is only a hint: pipes and files under /proc report 0, and a file
// may grow while it is read. So the file is read to its end regardless; a
// small probe read tells whether there is more before the block is grown,
// so that a file whose size was right is never copied.
//
// Pieces of at most 16 MiB keep the progress line moving on a slow disk;
// at that size the calls cost nothing measurable.
template <class ReadSome>
std::variant<FileBytes, OsError> read_to_end(uint64_t size_hint, ReadSome read_some,
                                             const ReadProgress& progress) {
  constexpr uint64_t MAX_PIECE = uint64_t{1} << 24;
  const OsError out_of_memory{ErrorKind::out_of_memory, 0, {}};
  uint64_t capacity = size_hint;
  FileBytes file;
  const auto report = [&] {
    if (progress) progress(file.size, size_hint);
  };
  report();
  if (capacity > 0) {
    file.data = allocate_block(capacity);
    if (!file.data) return out_of_memory;
  }
  for (;;) {
    if (file.size == capacity) {
      uint8_t probe[4096];
      auto read = read_some(probe, sizeof probe);
      if (auto* error = std::get_if<OsError>(&read)) return std::move(*error);
      const uint64_t got = std::get<uint64_t>(read);
      if (got == 0) break;
      const uint64_t wanted = capacity + got;
      const uint64_t grown = std::max(wanted, capacity < 65536 ? 65536 : capacity * 2);
      auto bigger = allocate_block(grown);
      if (!bigger) return out_of_memory;
      if (file.size > 0) std::memcpy(bigger.get(), file.data.get(), static_cast<size_t>(file.size));
      std::memcpy(bigger.get() + file.size, probe, static_cast<size_t>(got));
      file.data = std::move(bigger);
      file.size = wanted;
      capacity = grown;
      report();
      continue;
    }
    auto read = read_some(file.data.get() + file.size, std::min(capacity - file.size, MAX_PIECE));
    if (auto* error = std::get_if<OsError>(&read)) return std::move(*error);
    const uint64_t got = std::get<uint64_t>(read);
    if (got == 0) break;
    file.size += got;
    report();
  }
  return file;
}

// A small file whole, read with read_some as above, or an error of kind
// invalid_input once it holds more than `most` bytes: one byte past the
// most tells, whatever size the OS reports (a file in /proc says 0).
template <class ReadSome>
std::variant<std::vector<uint8_t>, OsError> read_at_most(size_t most, ReadSome read_some) {
  constexpr size_t PIECE = size_t{1} << 16;
  std::vector<uint8_t> bytes;
  for (;;) {
    const size_t left = most - bytes.size();
    const size_t want = left >= PIECE ? PIECE : left + 1;
    const size_t have = bytes.size();
    bytes.resize(have + want);
    auto read = read_some(bytes.data() + have, uint64_t{want});
    if (auto* error = std::get_if<OsError>(&read)) return std::move(*error);
    const auto got = static_cast<size_t>(std::get<uint64_t>(read));
    bytes.resize(have + got);
    if (bytes.size() > most) return OsError{ErrorKind::invalid_input, 0, {}};
    if (got == 0) return bytes;
  }
}

}  // namespace pairmend
