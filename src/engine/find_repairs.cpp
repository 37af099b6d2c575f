// The stages one after another, each finished before the next begins,
// except the second read of the file, which starts beside the scan.
#include "engine/find_repairs.h"

#include <algorithm>
#include <thread>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arch/dispatch.h"
#include "crc/crc32.h"
#include "engine/operands.h"
#include "engine/quote.h"
#include "engine/stop_hints.h"
#include "confirm/lanes_rate.h"
#include "confirm/sweep.h"
#include "platform/fatal.h"
#include "platform/test_hold.h"
#include "engine/texts.h"
#include "platform/texts.h"
#include "search/pattern_table.h"
#include "search/scan.h"

namespace pairmend {

namespace {

// The scan of every offset, with the test that its candidates are in
// order.
std::vector<Candidate> scan_candidates(uint64_t len, uint32_t syndrome,
                                       const PatternTable& pattern_table, Progress& progress) {
  progress.enter(Stage::scan);
  std::vector<Candidate> candidate_err =
      scan_offsets(len, syndrome, pattern_table, default_worker_pool(), &progress.scan);
  check(std::is_sorted(candidate_err.begin(), candidate_err.end()), CANDIDATES_UNSORTED_MESSAGE);
  return candidate_err;
}

// The first read of a file that can be read again: in pieces, for its
// length and CRC-32 alone. A piece of 1 MiB costs nothing measurable in
// calls, and little to allocate beside the sweep's chunks.
std::optional<OsError> read_length_and_crc(Infile& infile, Progress& progress) {
  std::vector<uint8_t> buffer(size_t{1} << 20);
  progress.reading.set_total(infile.facts.size);
  for (;;) {
    auto read = read_some(infile.file, buffer.data(), buffer.size());
    if (auto* error = std::get_if<OsError>(&read)) return std::move(*error);
    const uint64_t got = std::get<uint64_t>(read);
    if (got == 0) return std::nullopt;
    infile.crc = crc32_update(infile.crc, std::span(buffer).first(static_cast<size_t>(got)));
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

RunInput check_operands(std::span<const OsString> operands, std::variant<Infile, OsError>&& read) {
  // Each stop hands fatal_stop a hint chosen from what it saw, which a
  // terminal shows after the diagnostic.
  RunInput input;
  if (const auto* error = std::get_if<OsError>(&read)) {
    const std::string quoted = quote_path(operands[0]);
    fatal_stop(cannot_read_message(quoted, describe(*error)), read_error_hint(error->kind, quoted));
  }
  input.infile = std::move(std::get<Infile>(read));
  const uint64_t len = input.infile.length;
  if (len == 0) fatal_stop(EMPTY_FILE_MESSAGE, file_length_hint(len));
  if (len % 2 != 0) fatal_stop(equality_failed_message(len % 2, 0), file_length_hint(len));

  const auto crc_text = to_unicode(operands[1]);
  if (!crc_text) fatal_stop(CRC_NOT_UNICODE_MESSAGE);
  const auto crc_parsed = parse_crc32(*crc_text);
  const auto md5_text = to_unicode(operands[2]);
  const auto md5_view = md5_text ? std::optional<std::string_view>(*md5_text) : std::nullopt;
  if (const auto* error = std::get_if<Crc32ParseError>(&crc_parsed)) {
    fatal_stop(crc_malformed_message(parse_error_name(*error)), crc32_hint(*crc_text, md5_view));
  }
  input.target_crc = std::get<uint32_t>(crc_parsed);

  const auto target_md5 = md5_view ? parse_md5(*md5_view) : std::nullopt;
  if (!target_md5) fatal_stop(MD5_MALFORMED_MESSAGE, md5_hint(md5_view));
  input.target_md5 = *target_md5;
  return input;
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

SearchResult find_repairs(RunInput& input, Progress& progress, const SearchSteps& steps,
                          const PassLayout& layout) {
  const uint64_t len = input.infile.length;
  SearchResult result;
  if (steps.crc_known) steps.crc_known(input.infile.crc);
  const uint32_t syndrome = input.target_crc ^ input.infile.crc;

  // The second read needs neither the candidates nor the plan, so it
  // starts now and reads a few chunks ahead while the scan runs: on a
  // small file, all of it. A saved sweep's pass starts where it stood.
  const SweepState* resume = syndrome != 0 ? steps.resume : nullptr;
  const auto start_pass = [&](const SweepState* from) {
    const std::optional<SweepPoint> start =
        from ? std::optional(from->points.front()) : std::nullopt;
    return std::make_unique<FilePass>(read_again(input.infile, start ? start->position : 0), len,
                                      input.infile.crc, layout, &progress.md5_pass, start);
  };
  if (resume && (resume->points.empty() || resume->points.front().position % layout.chunk_bytes != 0 ||
                 resume->points.front().position >= len)) {
    resume = nullptr;
  }
  std::unique_ptr<FilePass> pass = start_pass(resume);
  const auto file_md5_known = [&] {
    if (pass->changed()) stop_file_changed(input.infile);
    result.file_md5 = pass->digest();
    if (steps.md5_known) steps.md5_known(*result.file_md5);
  };

  const PatternTable pattern_table = build_pattern_table(len);
  if (syndrome == 0) {
    // The zero pattern alone has CRC change 0, so every even offset is a
    // candidate with it, and every corrected file is the file itself.
    result.crc_already_right = true;
    result.candidates = len / 2;
    if (steps.counted) steps.counted(result.candidates);
    progress.enter(Stage::hashing);
    drain(*pass);
    file_md5_known();
    return result;
  }

  // Devices, where the work may repay them, are found, built and tested
  // while the scan runs.
  RunDevices devices;
  std::string workers;
  std::jthread device_start([&] { devices = start_devices(steps.devices, len); });

  std::vector<Candidate> candidate_err = scan_candidates(len, syndrome, pattern_table, progress);
  result.candidates = candidate_err.size();
  if (candidate_err.empty()) return result;

  if (steps.counted) steps.counted(result.candidates);
  progress.candidates = result.candidates;
  // A state that does not fit the candidates (written by another version
  // of the program, or damaged past its checksum) is set aside, and the
  // pass starts again from the file's start.
  if (resume && !state_fits(*resume, candidate_err, len, layout.chunk_bytes, layout.spacing)) {
    resume = nullptr;
    pass.reset();
    pass = start_pass(nullptr);
  }
  const std::vector<uint64_t> resumed =
      resume ? resumed_positions(candidate_err.size(), *resume) : std::vector<uint64_t>{};
  if (resume && steps.resumed) {
    steps.resumed(work_behind(*resume, candidate_err, len, layout.spacing));
  }
  progress.enter(Stage::confirming);
  const ConfirmRate rate = [&](const ConfirmShare& share) {
    if (device_start.joinable()) device_start.join();
    double sum = 0;
    for (const LaneDevice* device : devices.working) sum += device->rate();
    if (devices.cpu_lanes) {
      // Timed for at most a hundredth of the work: each candidate's lane
      // hashes from its checkpoint to the end.
      uint64_t work = 0;
      for (const Candidate& c : candidate_err) {
        work += len - c.offset / layout.spacing * layout.spacing;
      }
      const Md5LanesKernelEntry& wide = *SweepKernels{}.wide;
      const double kernel_rate =
          lanes_rate(wide, default_worker_pool(), LANES_TIMING_SECONDS, work / 100);
      // Batches planned narrower than the kernel, for another process's
      // narrower one, leave the rest of its lanes idle. (Devices take a
      // lane per candidate, whatever the batches.)
      const unsigned used = share.lanes != 0 ? std::min(share.lanes, wide.lanes) : wide.lanes;
      sum += kernel_rate * used / wide.lanes;
    }
    return sum;
  };
  const Confirmation confirm = [&](WorkCounter* counter, const ConfirmShare& share) {
    WorkerPool& pool = default_worker_pool();
    if (device_start.joinable()) device_start.join();
    SweepKernels sweep_kernels;
    sweep_kernels.devices = devices.working;
    sweep_kernels.cpu_lanes = devices.cpu_lanes;
    if (!devices.working.empty()) {
      workers = workers_text(pool.thread_count(), devices);
      progress.workers.store(&workers, std::memory_order_release);
    }
    check_candidates(len, candidate_err);
    const std::vector<CandidateBatch> batches =
        plan_share(len, layout.spacing, candidate_err, share, sweep_kernels.wide->lanes,
                   sweep_kernels.narrow->lanes, pool.thread_count(), resumed);
    SweepWatch watch;
    watch.show = steps.watch;
    std::vector<Match> found = sweep_candidates(*pass, candidate_err, batches, input.target_md5,
                                                pool, sweep_kernels, counter, watch, resume);
    if (resume && !found.empty() && !pass->changed()) {
      FilePass again(read_again(input.infile), len, input.infile.crc, layout);
      found = confirm_matches_again(again, found, input.target_md5, pool, sweep_kernels);
      if (again.changed()) stop_file_changed(input.infile);
    }
    return found;
  };
  result.matches =
      steps.confirm ? steps.confirm(confirm, rate) : confirm(&progress.confirming, {});
  file_md5_known();
  if (steps.combine) result.matches = steps.combine(std::move(result.matches));
  return result;
}

bool file_is_intact(const SearchResult& result, const Md5Digest& target_md5) {
  return result.crc_already_right && result.file_md5 == target_md5;
}

bool md5_is_damaged_files(const SearchResult& result, const Md5Digest& target_md5) {
  return !result.crc_already_right && result.file_md5 == target_md5;
}

}  // namespace pairmend
