// The search that pairmend, pairmend-apply and pairmend-mpi share: from
// the checked operands to the repairs found, with progress. The drivers
// differ only in the steps below, and in what they print and which status
// they end with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/devices.h"
#include "engine/progress.h"
#include "confirm/batch_plan.h"
#include "confirm/file_pass.h"
#include "md5/md5.h"
#include "confirm/sweep_state.h"
#include "platform/platform.h"
#include "records/match.h"

namespace pairmend {

// The file as its first read left it: its length and CRC-32, and the file
// itself, still open, to be read again from its start; or, where it cannot
// be read twice (a pipe, a FIFO, a terminal), its bytes, held in memory.
struct Infile {
  std::string quoted_path;  // for the diagnostics of the later reads
  InputFile file;
  FileFacts facts;  // as they were when the first read began
  std::optional<FileBytes> held;
  uint64_t length = 0;
  uint32_t crc = 0;
};

// The file and the two targets, once every test of the operands passed.
struct RunInput {
  Infile infile;
  uint32_t target_crc = 0;
  Md5Digest target_md5{};
};

// The first read of the file named by the first operand: its length and
// CRC-32, reporting to `progress`.
std::variant<Infile, OsError> read_infile(std::span<const OsString> operands, Progress& progress);

// Tests the read and the file, then parses crc32 and md5, each test in
// this order, the first that fails a fatal stop. Needs three operands.
RunInput check_operands(std::span<const OsString> operands, std::variant<Infile, OsError>&& read);

// One more read of the file from its start, or from byte `from`: a read
// error stops the program with the diagnostic of the first read's, and the
// source tells whether the file's size and time of change are still the
// first read's.
ChunkSource read_again(Infile& infile, uint64_t from = 0);

// The fatal stop for a file that differs from what its first read found.
[[noreturn]] void stop_file_changed(const Infile& infile);

// Runs this process's part of the confirmation, counting into the counter
// it is given; with a share, only that share's batches.
using Confirmation =
    std::function<std::vector<Match>(WorkCounter* progress, const ConfirmShare& share)>;

// How fast this process confirms the batches that `share` plans, in
// lane-bytes of candidates per second: the rates its devices measured at
// their start, and its processor's lanes timed on its workers
// (confirm/batch_plan.h). It waits for the devices to start and takes tens of
// milliseconds, so only a driver that divides the work by rates asks for
// it, and before the confirmation, which it would slow.
using ConfirmRate = std::function<double(const ConfirmShare& share)>;

// Where the drivers differ. Each step may be left empty.
struct SearchSteps {
  // The file's CRC-32 is known, before anything depends on it (pairmend-mpi's
  // ranks compare their files and operands here).
  std::function<void(uint32_t file_crc)> crc_known;
  // The number of candidates, as soon as it is known and before they are
  // confirmed: the moment of the count line.
  std::function<void(uint64_t candidates)> counted;
  // Takes part in the confirmation; left empty, this process confirms
  // every candidate, counting into the progress line's counter.
  std::function<std::vector<Match>(const Confirmation& confirm, const ConfirmRate& rate)> confirm;
  // The unchanged file's own MD5, once the search has waited for it (when
  // the CRC-32 is already right, and after the confirmation).
  std::function<void(const Md5Digest& file_md5)> md5_known;
  // The matches of every process that shared the confirmation, in the
  // order one process alone would give them.
  std::function<std::vector<Match>(std::vector<Match>&& mine)> combine;
  // The OpenCL devices that may take part.
  DeviceChoice devices;
  // A saved state to continue the sweep from (confirm/sweep_state.h). Its
  // first point is where the second read starts; one that turns out not to
  // fit the candidates is set aside, and the sweep starts from the
  // beginning after all.
  const SweepState* resume = nullptr;
  // Told, once a state that fits is planned for, how much of the work it
  // leaves done: the moment to say that the run continues.
  std::function<void(const WorkBehind& behind)> resumed;
  // Shown this process's sweep state at each chunk boundary but the last,
  // while the sweep goes on (confirm/sweep.h: SweepWatch).
  std::function<void(const SweepState& state)> watch;
};

struct SearchResult {
  // The file already has the target CRC-32. Then the zero pattern at every
  // even offset is a candidate and each corrected file is the file itself,
  // so its one digest decides them all; `matches` stays empty.
  bool crc_already_right = false;
  uint64_t candidates = 0;
  std::vector<Match> matches;          // ascending, as the match lines
  std::optional<Md5Digest> file_md5;   // where the search waited for it
};

// The scan and the confirmation of `input`, with progress: the second
// read of the file, in chunks of `layout` (tests make them small).
SearchResult find_repairs(RunInput& input, Progress& progress, const SearchSteps& steps = {},
                          const PassLayout& layout = {});

// Whether the search found the file intact: it has both checksums.
bool file_is_intact(const SearchResult& result, const Md5Digest& target_md5);

// Whether the MD5 given is the damaged file's own (its CRC-32 differs from
// the target): then no repair can give it.
bool md5_is_damaged_files(const SearchResult& result, const Md5Digest& target_md5);

}  // namespace pairmend
