// Writing a new file's bytes as a PieceSource hands them over, shared by
// the OS-specific layers: they supply a function that writes one piece
// whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "platform/platform.h"

namespace pairmend {

// write_all(piece) writes the whole piece and returns the error, if any.
//
// The file was reserved for `size` bytes, and a source that hands over
// more or fewer is wrong about the file it makes: the write fails with
// an error of our own, and no byte goes past `size`.
template <class WriteAll>
std::optional<OsError> write_pieces(uint64_t size, const PieceSource& next, WriteAll write_all) {
  const OsError wrong_size{ErrorKind::invalid_input, 0, {}};
  uint64_t written = 0;
  for (;;) {
    auto piece = next();
    if (auto* error = std::get_if<OsError>(&piece)) return std::move(*error);
    const std::span<const uint8_t> bytes = std::get<std::span<const uint8_t>>(piece);
    if (bytes.empty()) break;
    if (bytes.size() > size - written) return wrong_size;
    if (std::optional<OsError> error = write_all(bytes)) return error;
    written += bytes.size();
  }
  if (written != size) return wrong_size;
  return std::nullopt;
}

}  // namespace pairmend
