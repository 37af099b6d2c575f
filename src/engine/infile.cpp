// The first read of the file, each later one, and the stop when they differ.
#include "engine/infile.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "crc/crc32.h"
#include "engine/quote.h"
#include "engine/stop_hints.h"
#include "engine/texts.h"
#include "platform/fatal.h"
#include "platform/test_hold.h"

namespace pairmend {

namespace {

// The first read of a file that can be read again: in pieces, for its
// length and CRC-32 alone. A piece of 1 MiB costs nothing measurable in
// calls, and little to allocate beside the sweep's chunks; it is a block
// (platform.h), which starts a page, so that the read runs at the speed
// of a copy.
constexpr size_t FIRST_READ_PIECE = size_t{1} << 20;

std::optional<OsError> read_length_and_crc(Infile& infile, Progress& progress) {
  const MemoryBlock buffer = allocate_block(FIRST_READ_PIECE);
  if (!buffer) abort_out_of_memory(FIRST_READ_PIECE);
  progress.reading.set_total(infile.facts.size);
  for (;;) {
    auto read = read_some(infile.file, buffer.get(), FIRST_READ_PIECE);
    if (auto* error = std::get_if<OsError>(&read)) return std::move(*error);
    const uint64_t got = std::get<uint64_t>(read);
    if (got == 0) return std::nullopt;
    infile.crc = crc32_update(infile.crc, std::span(buffer.get(), static_cast<size_t>(got)));
    infile.length += got;
    progress.reading.set_done(infile.length);
    hold_at(HoldPoint::read, infile.length);
  }
}

}  // namespace

std::variant<Infile, OsError> read_infile(std::span<const OsString> operands, Progress& progress) {
  Infile infile;
  infile.quoted_path = quote_path(operands[0]);
  auto opened = open_input_file(operands[0]);
  if (auto* error = std::get_if<OsError>(&opened)) return std::move(*error);
  infile.file = std::move(std::get<InputFile>(opened));
  auto facts = file_facts(infile.file);
  if (auto* error = std::get_if<OsError>(&facts)) return std::move(*error);
  infile.facts = std::get<FileFacts>(facts);
  if (infile.facts.rereadable) {
    if (auto error = read_length_and_crc(infile, progress)) return std::move(*error);
    return infile;
  }
  // Read once, it must be held: the sweep reads it again from memory.
  auto read = read_rest_of_file(infile.file, infile.facts,
                                [&progress](uint64_t bytes_read, uint64_t size_hint) {
                                  progress.reading.set_total(size_hint);
                                  progress.reading.set_done(bytes_read);
                                });
  if (auto* error = std::get_if<OsError>(&read)) return std::move(*error);
  infile.held = std::move(std::get<FileBytes>(read));
  infile.length = infile.held->size;
  infile.crc = crc32_of(infile.held->view());
  return infile;
}

ChunkSource read_again(Infile& infile, uint64_t from) {
  const auto cannot_read = [&infile](const OsError& error) {
    fatal_stop(cannot_read_message(infile.quoted_path, describe(error)),
               read_error_hint(error.kind, infile.quoted_path));
  };
  if (infile.held) {
    auto at = std::make_shared<uint64_t>(std::min(from, infile.held->size));
    return {[&infile, at](uint8_t* into, uint64_t want) {
              const uint64_t n = std::min(want, infile.held->size - *at);
              if (n > 0) std::memcpy(into, infile.held->data.get() + *at, static_cast<size_t>(n));
              *at += n;
              return n;
            },
            [] { return true; }};
  }
  if (auto error = seek_input_file(infile.file, from)) cannot_read(*error);
  return {[&infile, cannot_read](uint8_t* into, uint64_t want) {
            auto read = read_some(infile.file, into, want);
            if (const auto* error = std::get_if<OsError>(&read)) cannot_read(*error);
            return std::get<uint64_t>(read);
          },
          [&infile] {
            const auto facts = file_facts(infile.file);
            const auto* now = std::get_if<FileFacts>(&facts);
            return now && now->size == infile.facts.size && now->modified == infile.facts.modified;
          }};
}

void stop_file_changed(const Infile& infile) {
  fatal_stop(file_changed_message(infile.quoted_path), HINT_FILE_CHANGED);
}

}  // namespace pairmend
