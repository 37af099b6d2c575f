// The run of pairmend-apply: its options; a check that the copy can be
// created where it goes; pairmend's search (find_repairs.cpp); then, for
// exactly one repair, its match line and a repaired copy, written and read
// back. The file itself is only ever read.
#include "apply/apply_run.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apply/apply_texts.h"
#include "crc/crc32.h"
#include "engine/find_repairs.h"
#include "engine/output.h"
#include "engine/saved_sweep.h"
#include "engine/progress.h"
#include "engine/quote.h"
#include "confirm/lanes_rate.h"
#include "md5/md5.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/test_hold.h"
#include "platform/texts.h"

namespace pairmend {

namespace {

enum Status : int {
  WRITTEN = 0,
  NO_REPAIR = 1,
  SEVERAL_REPAIRS = 2,
  NOT_WRITTEN = 3,
  WRONG_OPTION = 64,
};

std::optional<uint64_t> parse_offset(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value;
}

// "cpu", "all" or a device's number in the list, from 1.
std::optional<DeviceChoice> parse_device_choice(std::string_view text) {
  if (text == "cpu") return DeviceChoice{DeviceChoice::Use::cpu, 0};
  if (text == "all") return DeviceChoice{DeviceChoice::Use::all, 0};
  if (text.empty() || text.size() > 4 || text[0] == '0') return std::nullopt;
  unsigned number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return DeviceChoice{DeviceChoice::Use::one, number};
}

// ASCII text as an OS string, to compare arguments with.
OsString os_text(std::string_view ascii) { return OsString(ascii.begin(), ascii.end()); }

bool starts_with(const OsString& arg, std::string_view ascii) {
  return arg.size() >= ascii.size() && arg.compare(0, ascii.size(), os_text(ascii)) == 0;
}

}  // namespace

std::variant<ApplyOptions, ApplyStop> parse_apply_options(std::span<const OsString> args,
                                                          std::string_view version) {
  const auto wrong = [](std::string_view text) {
    return ApplyStop{WRONG_OPTION, Stream::err, std::string(text) + std::string(APPLY_USAGE)};
  };
  ApplyOptions options;
  bool only_operands = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const OsString& arg = args[i];
    if (only_operands || !starts_with(arg, "-") || arg == os_text("-")) {
      options.operands.push_back(arg);
      continue;
    }
    if (arg == os_text("--")) {
      only_operands = true;
      continue;
    }
    if (arg == os_text("--help")) {
      return ApplyStop{0, Stream::out, std::string(APPLY_USAGE) + std::string(APPLY_HELP)};
    }
    if (arg == os_text("--version")) return ApplyStop{0, Stream::out, apply_version_line(version)};
    if (arg == os_text("--devices")) {
      options.list_devices = true;
      continue;
    }
    if (arg == os_text("--no-save")) {
      options.no_save = true;
      continue;
    }
    if (arg == os_text("--forget")) {
      options.forget = true;
      continue;
    }
    // The option as the messages name it, and its value: the next
    // argument, or joined to it.
    std::string_view option;
    OsString value;
    if (arg == os_text("-o") || arg == os_text("--output") || arg == os_text("--offset") ||
        arg == os_text("--device")) {
      option = arg == os_text("-o")         ? "-o"
               : arg == os_text("--output") ? "--output"
               : arg == os_text("--offset") ? "--offset"
                                            : "--device";
      if (i + 1 == args.size()) return wrong(apply_option_needs_value(option));
      value = args[++i];
    } else if (starts_with(arg, "--output=") || starts_with(arg, "--offset=") ||
               starts_with(arg, "--device=")) {
      option = starts_with(arg, "--output=")   ? "--output"
               : starts_with(arg, "--offset=") ? "--offset"
                                               : "--device";
      value = arg.substr(option.size() + 1);
    } else if (starts_with(arg, "-o")) {
      option = "-o";
      value = arg.substr(2);
    } else if (const std::optional<std::string> text = to_unicode(arg)) {
      return wrong(apply_unknown_option(*text));
    } else {
      options.operands.push_back(arg);  // no option's name, and no text
      continue;
    }
    if (option == "--device") {
      const std::optional<std::string> text = to_unicode(value);
      const std::optional<DeviceChoice> choice = text ? parse_device_choice(*text) : std::nullopt;
      if (!choice) return ApplyStop{WRONG_OPTION, Stream::err, std::string(APPLY_DEVICE_MALFORMED)};
      options.device = *choice;
    } else if (option == "--offset") {
      const std::optional<std::string> text = to_unicode(value);
      options.offset = text ? parse_offset(*text) : std::nullopt;
      if (!options.offset) {
        return ApplyStop{WRONG_OPTION, Stream::err, std::string(APPLY_OFFSET_MALFORMED)};
      }
    } else if (value.empty()) {
      // "--output=" or "-o ''": no name to write to.
      return wrong(apply_option_needs_value(option));
    } else {
      options.output = std::move(value);
    }
  }
  if (options.list_devices ? !options.operands.empty() : options.operands.size() != 3) {
    return ApplyStop{WRONG_OPTION, Stream::err, std::string(APPLY_USAGE)};
  }
  return options;
}

namespace {

// Whether the file at `path` has both target checksums, read from the
// disk, not from memory: what a later reader gets.
bool has_both_checksums(const OsString& path, const RunInput& input) {
  auto opened = open_input_file(path);
  auto* file = std::get_if<InputFile>(&opened);
  if (!file) return false;
  std::vector<uint8_t> buffer(static_cast<size_t>(SWEEP_CHUNK_BYTES));
  Md5Context md5;
  uint32_t crc = 0;
  for (;;) {
    auto read = read_some(*file, buffer.data(), buffer.size());
    const uint64_t* got = std::get_if<uint64_t>(&read);
    if (!got) return false;
    if (*got == 0) break;
    const std::span<const uint8_t> piece(buffer.data(), static_cast<size_t>(*got));
    md5.consume(piece);
    crc = crc32_update(crc, piece);
  }
  return crc == input.target_crc && compute(md5) == input.target_md5;
}

// Writes the repaired copy, from one more read of the file with the
// repair made as its chunk passes, and reads it back; the status to end
// with. The repair's match line is already out, so a copy that fails to
// be written still leaves the user the repair to apply by hand.
int write_repaired_copy(RunInput& input, const Match& m, const OsString& output) {
  Infile& infile = input.infile;
  const ChunkSource source = read_again(infile);
  std::vector<uint8_t> buffer(static_cast<size_t>(SWEEP_CHUNK_BYTES));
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
    const size_t size = static_cast<size_t>(std::min<uint64_t>(buffer.size(), infile.length - done));
    if (!read_exactly(source, buffer.data(), size)) {
      changed = true;
      return differs;
    }
    // Both bytes of the repair lie in one chunk: the offset is even, the
    // chunk's size too.
    if (m.offset >= done && m.offset < done + size) {
      buffer[static_cast<size_t>(m.offset - done)] = m.corrected[0];
      buffer[static_cast<size_t>(m.offset - done + 1)] = m.corrected[1];
    }
    done += size;
    return std::span<const uint8_t>(buffer.data(), size);
  };
  const std::string quoted = quote_path(output);
  const KeptAttributes kept = infile.held ? infile.held->kept : infile.facts.kept;
  if (const std::optional<OsError> error = write_new_file(output, infile.length, next, kept)) {
    if (changed) stop_file_changed(infile);
    print(Stream::err, error->kind == ErrorKind::already_exists
                           ? apply_output_exists(quoted)
                           : apply_cannot_write(quoted, os_error_text(*error)));
    return NOT_WRITTEN;
  }
  if (!has_both_checksums(output, input)) {
    (void)remove_file(output);
    print(Stream::err, apply_check_failed(quoted));
    return NOT_WRITTEN;
  }
  print(Stream::out, apply_written_line(quoted));
  return WRITTEN;
}

// --devices: the processor's lanes and every OpenCL device, each
// self-tested and measured, with the rates in one unit.
void list_devices() {
  WorkerPool& pool = default_worker_pool();
  const Md5LanesKernelEntry& kernel = kernels().md5_lanes;
  const double rate = lanes_rate(kernel, pool, LANES_TIMING_SECONDS, UINT64_MAX);
  print(Stream::out, apply_cpu_line(kernel.name, pool.thread_count(), bytes_text(rate)));
  const std::vector<FoundDevice> found = find_lane_devices();
  if (found.empty()) print(Stream::out, std::string(APPLY_NO_DEVICES));
  for (const FoundDevice& f : found) {
    const std::string state = f.device ? "self-test passed, " + bytes_text(f.device->rate()) + "/s"
                                       : f.problem;
    print(Stream::out, apply_device_line(f.number, f.name, f.platform, f.is_cpu, state));
  }
}

// What pairmend-apply says on a terminal, and only there: a script reads
// the same output whether a search was saved or not.
void say_on_terminal(std::string_view text) {
  if (terminal_columns(Stream::err)) print(Stream::err, text);
}

// The saved search of `input`: where it lives, and the saver of this run
// (none where it does not save). Stale states of other jobs go first.
struct SavedSearch {
  std::optional<OsString> path;
  std::optional<SweepState> state;
  std::shared_ptr<SweepSaver> saver;
};

SweepKey key_of(const RunInput& input) {
  const PassLayout layout;
  return {input.infile.length, input.infile.facts.modified, input.infile.crc, input.target_crc,
          input.target_md5,    layout.chunk_bytes,          layout.spacing};
}

SavedSearch open_saved_search(const RunInput& input) {
  SavedSearch saved;
  // A pipe has no identity to find its state by, nor a second read to
  // continue.
  if (!input.infile.facts.rereadable) return saved;
  const SweepKey key = key_of(input);
  saved.path = user_state_path(key);
  if (!saved.path) {
    say_on_terminal(APPLY_NO_STATE_FOLDER);
    return saved;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (const std::optional<OsString> folder = user_state_folder(STATE_FOLDER_NAME)) {
    remove_stale_states(*folder, now);
  }
  saved.state = load_sweep(*saved.path, key);
  const std::string quoted = quote_path(*saved.path);
  saved.saver = std::make_shared<SweepSaver>(*saved.path, key, SaveSchedule{},
                                             [quoted](const OsError& error) {
                                               say_on_terminal(apply_cannot_save(quoted, os_error_text(error)));
                                             });
  switch (saved.saver->standing()) {
    case SaveStanding::saving:
      break;
    case SaveStanding::locked:
      say_on_terminal(APPLY_SAVE_LOCKED);
      break;
    case SaveStanding::cannot_write:
      say_on_terminal(apply_cannot_save(quoted, os_error_text(*saved.saver->error())));
      break;
  }
  return saved;
}

// --forget: the saved search of the file and targets goes.
int forget_saved_search(const RunInput& input) {
  const std::optional<OsString> path = user_state_path(key_of(input));
  if (!path || !path_exists(*path)) {
    print(Stream::out, APPLY_NOTHING_TO_FORGET);
    return WRITTEN;
  }
  const std::string quoted = quote_path(*path);
  if (const std::optional<OsError> error = remove_sweep(*path)) {
    print(Stream::err, apply_cannot_write(quoted, os_error_text(*error)));
    return NOT_WRITTEN;
  }
  print(Stream::out, apply_forgotten(quoted));
  return WRITTEN;
}

// Where the copy goes: -o's name, infile's last name with .repaired in the
// folder -o names, or infile with .repaired added.
OsString output_path(const ApplyOptions& options) {
  const OsString& infile = options.operands[0];
  if (!options.output) return path_with_suffix(infile, ".repaired");
  if (is_folder(*options.output)) return path_in_folder(*options.output, infile, ".repaired");
  return *options.output;
}

}  // namespace

RepairChoice choose_repair(std::span<const Match> matches, std::optional<uint64_t> offset) {
  if (matches.empty()) return {RepairChoice::none, {}};
  if (offset) {
    const Match* at = nullptr;
    size_t count = 0;
    for (const Match& m : matches) {
      if (m.offset == *offset) {
        at = &m;
        ++count;
      }
    }
    if (count == 0) return {RepairChoice::none_at_offset, {}};
    if (count == 1) return {RepairChoice::one, *at};
    return {RepairChoice::several, {}};
  }
  if (matches.size() == 1) return {RepairChoice::one, matches.front()};
  return {RepairChoice::several, {}};
}

int run_apply(std::span<const OsString> args, std::string_view version) {
  const auto parsed = parse_apply_options(args, version);
  if (const auto* stop = std::get_if<ApplyStop>(&parsed)) {
    print(stop->stream, stop->text);
    return stop->status;
  }
  const ApplyOptions& options = std::get<ApplyOptions>(parsed);
  const std::span<const OsString> operands = options.operands;
  if (options.list_devices) {
    list_devices();
    return 0;
  }
  // A device chosen by its number must work before the search begins.
  if (options.device.use == DeviceChoice::Use::one) {
    const unsigned number = options.device.number;
    const std::vector<FoundDevice> found =
        find_lane_devices([number](unsigned n, bool) { return n == number; }, false);
    if (number > found.size()) {
      print(Stream::err, apply_no_such_device(number, found.size()));
      return WRONG_OPTION;
    }
    if (!found[number - 1].device) {
      print(Stream::err, apply_device_unusable(number, found[number - 1].problem));
      return WRONG_OPTION;
    }
  }

  if (options.forget) {
    Progress progress;
    RunInput input = check_operands(operands, read_infile(operands, progress));
    return forget_saved_search(input);
  }

  // Where the copy goes is settled before the search, which can take long:
  // a name that is taken (checked again when the copy takes its name), or
  // a folder where no file can be created, ends the run before any work.
  const OsString output = output_path(options);
  const std::string quoted_output = quote_path(output);
  if (path_exists(output)) {
    print(Stream::err, apply_output_exists(quoted_output));
    return NOT_WRITTEN;
  }
  if (const std::optional<OsError> error = probe_new_file_in_folder(output)) {
    print(Stream::err, apply_cannot_write(quoted_output, os_error_text(*error)));
    return NOT_WRITTEN;
  }

  Progress progress;
  ProgressLine progress_line(progress);
  RunInput input = check_operands(operands, read_infile(operands, progress));
  const uint64_t len = input.infile.length;
  const std::string quoted_infile = quote_path(operands[0]);
  SearchSteps steps;
  steps.devices = options.device;
  // A long search is saved as it goes, and an interrupt saves it before
  // it ends the run; the same command continues it.
  SavedSearch saved;
  if (!options.no_save) saved = open_saved_search(input);
  if (saved.state) steps.resume = &*saved.state;
  if (const std::shared_ptr<SweepSaver> saver = saved.saver) {
    steps.watch = [saver](const SweepState& state) { saver->keep(state); };
    run_before_interrupt_ends([saver] { saver->save_now(); });
  }
  steps.resumed = [](const WorkBehind& behind) {
    if (behind.total > 0) say_on_terminal(apply_resuming(behind.percent()));
  };
  const SearchResult result = find_repairs(input, progress, steps);
  if (saved.saver) saved.saver->forget();
  progress_line.finish();
  const std::vector<Match>& matches = result.matches;
  const uint64_t candidates = result.candidates;
  if (result.crc_already_right) {
    // Unchanged, the file needs no copy.
    const bool intact = file_is_intact(result, input.target_md5);
    print(intact ? Stream::out : Stream::err,
          intact ? apply_already_intact(quoted_infile)
                 : apply_no_md5_repair(quoted_infile, candidates));
    return intact ? WRITTEN : NO_REPAIR;
  }

  const RepairChoice choice = choose_repair(matches, options.offset);
  switch (choice.outcome) {
    case RepairChoice::none:
      print(Stream::err, candidates == 0 ? apply_no_crc_repair(quoted_infile)
                         : md5_is_damaged_files(result, input.target_md5)
                             ? apply_md5_is_damaged_files(quoted_infile)
                             : apply_no_md5_repair(quoted_infile, candidates));
      return NO_REPAIR;
    case RepairChoice::none_at_offset:
      for (const Match& m : matches) print(Stream::out, match_line(len, m));
      print(Stream::err, apply_no_repair_at(*options.offset));
      return NO_REPAIR;
    case RepairChoice::several:
      for (const Match& m : matches) print(Stream::out, match_line(len, m));
      print(Stream::err, apply_several_repairs(matches.size()));
      return SEVERAL_REPAIRS;
    case RepairChoice::one:
      break;
  }
  // The repair first, as pairmend prints it: whatever becomes of the copy,
  // the user has it.
  print(Stream::out, match_line(len, choice.repair));
  return write_repaired_copy(input, choice.repair, output);
}

}  // namespace pairmend
