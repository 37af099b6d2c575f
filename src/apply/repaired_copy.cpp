#include "apply/repaired_copy.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "apply/apply_status.h"
#include "apply/apply_texts.h"
#include "confirm/sweep.h"
#include "crc/crc32.h"
#include "engine/infile.h"
#include "engine/progress.h"
#include "engine/quote.h"
#include "md5/md5.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "platform/test_hold.h"
#include "platform/write_pieces.h"

namespace pairmend {

// folder -o names, or infile with .repaired added.
OsString output_path(const ApplyOptions& options) {
  const OsString& infile = options.operands[0];
  if (!options.output) return path_with_suffix(infile, ".repaired");
  if (is_folder(*options.output)) return path_in_folder(*options.output, infile, ".repaired");
  return *options.output;
}

std::optional<int> check_room_for_copy(const OsString& output, uint64_t size) {
  const auto room = free_space_for_new_file(output);
  const uint64_t* free = std::get_if<uint64_t>(&room);
  if (!free || *free >= size) return std::nullopt;
  // The folder as the user would name it: "." for a bare name, "/" for
  // one at the root.
  OsString folder = path_folder(output).value_or(OsString());
  if (folder.empty()) {
    const bool at_root = !output.empty() && (output[0] == '/' || (backslash_is_separator() && output[0] == '\\'));
    folder = at_root ? output.substr(0, 1) : OsString(1, '.');
  }
  std::string free_text = bytes_text(static_cast<double>(*free));
  std::string needed_text = bytes_text(static_cast<double>(size));
  // Three digits may not tell them apart: then in bytes.
  if (free_text == needed_text) {
    free_text = std::to_string(*free) + " bytes";
    needed_text = std::to_string(size) + " bytes";
  }
  print(Stream::err, apply_no_room(quote_path(output), quote_path(folder), free_text, needed_text));
  return NOT_WRITTEN;
}

namespace {

// The copy's pieces, read into a block (platform.h): one that starts a
// page reads several times faster than one from the heap.
constexpr size_t COPY_PIECE = static_cast<size_t>(SWEEP_CHUNK_BYTES);

MemoryBlock piece_buffer() {
  MemoryBlock buffer = allocate_block(COPY_PIECE);
  if (!buffer) abort_out_of_memory(COPY_PIECE);
  return buffer;
}

}  // namespace

bool read_back(const OsString& path, const std::function<void(std::span<const uint8_t>)>& take,
               WorkCounter& counter) {
  auto opened = open_input_file(path);
  auto* file = std::get_if<InputFile>(&opened);
  if (!file) return false;
  const MemoryBlock buffer = piece_buffer();
  for (uint64_t at = 0;;) {
    hold_at(HoldPoint::check, at);
    auto read = read_some(*file, buffer.get(), COPY_PIECE);
    const uint64_t* got = std::get_if<uint64_t>(&read);
    if (!got) return false;
    if (*got == 0) return true;
    take(std::span<const uint8_t>(buffer.get(), static_cast<size_t>(*got)));
    at += *got;
    counter.add(*got);
  }
}

namespace {

// Whether the copy at `path` has both target checksums, as read_back reads it.
bool has_both_checksums(const OsString& path, const RunInput& input, WorkCounter& counter) {
  Md5Context md5;
  uint32_t crc = 0;
  const bool read = read_back(path, [&](std::span<const uint8_t> piece) {
    md5.consume(piece);
    crc = crc32_update(crc, piece);
  }, counter);
  return read && crc == input.target_crc && compute(md5) == input.target_md5;
}

}  // namespace

std::optional<OsError> write_copy(Infile& infile, std::span<const Match> repairs,
                                  const OsString& output, Progress& progress) {
  progress.writing.set_total(infile.length);
  const ChunkSource source = read_again(infile);
  const MemoryBlock buffer = piece_buffer();
  uint64_t done = 0;
  bool changed = false;
  const PieceSource next = [&]() -> std::variant<std::span<const uint8_t>, OsError> {
    hold_at(HoldPoint::copy, done);
    const OsError differs{ErrorKind::invalid_input, 0, {}};
    if (done == infile.length) {
      changed = !ends_unchanged(source);
      if (changed) return differs;
      return std::span<const uint8_t>();
    }
    const size_t size = static_cast<size_t>(std::min<uint64_t>(COPY_PIECE, infile.length - done));
    if (!read_exactly(source, buffer.get(), size)) {
      changed = true;
      return differs;
    }
    // Each changed byte of the repairs that this chunk holds: a burst may
    // reach into the next chunk; none lies past the file's end.
    for (const Match& m : repairs) {
      if (m.offset >= done + size || m.offset + m.corrected.size() <= done) continue;
      for (unsigned i = 0; i < m.corrected.size(); ++i) {
        const uint64_t at = m.offset + i;
        if (m.corrected[i] != m.found[i] && at >= done && at < done + size) {
          buffer[static_cast<size_t>(at - done)] = m.corrected[i];
        }
      }
    }
    done += size;
    progress.writing.add(size);
    return std::span<const uint8_t>(buffer.get(), size);
  };
  const KeptAttributes kept = infile.held ? infile.held->kept : infile.facts.kept;
  std::optional<OsError> error = write_new_file(output, infile.length, next, kept);
  if (error && changed) stop_file_changed(infile);
  return error;
}

int write_repaired_copy(RunInput& input, const Match& m, const OsString& output,
                        Progress& progress) {
  Infile& infile = input.infile;
  // The progress line again, now for the copy: written, then read back,
  // each the file's length, a second or more for a large file.
  progress.writing.set_total(infile.length);
  progress.checking.set_total(infile.length);
  progress.enter(Stage::writing);
  ProgressLine progress_line(progress);
  const std::string quoted = quote_path(output);
  if (const std::optional<OsError> error = write_copy(infile, std::span(&m, 1), output, progress)) {
    progress_line.finish();
    print(Stream::err, error->kind == ErrorKind::already_exists
                           ? apply_output_exists(quoted)
                           : apply_cannot_write(quoted, os_error_text(*error)));
    return NOT_WRITTEN;
  }
  progress.enter(Stage::checking);
  const bool checked = has_both_checksums(output, input, progress.checking);
  progress_line.finish();
  if (!checked) {
    (void)remove_file(output);
    print(Stream::err, apply_check_failed(quoted));
    return NOT_WRITTEN;
  }
  print(Stream::out, apply_written_line(quoted));
  return WRITTEN;
}

}  // namespace pairmend
