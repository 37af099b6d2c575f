// pairmend-apply's copy: where it goes, whether its folder has room for
// it, and the copy with the repair made, written under a new name and read
// back before it counts as written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "apply/apply_options.h"
#include "engine/progress.h"
#include "engine/run_input.h"
#include "platform/platform.h"
#include "records/match.h"

namespace pairmend {

// Where the copy goes: -o's name, infile's last name with .repaired in the
// folder -o names, or infile with .repaired added.
OsString output_path(const ApplyOptions& options);

// Whether the folder the copy goes to has room for its `size` bytes: none
// where it has, else the status to end with, its reason written. Where the
// system does not tell, the reservation before the write finds out.
std::optional<int> check_room_for_copy(const OsString& output, uint64_t size);

// Writes a copy of the file under the new name `output` (platform.h:
// write_new_file), from one more read of it with each of `repairs` made as
// its chunk passes (none lies past the file's end), counting into
// progress.writing; a file that changed meanwhile is a fatal stop. The
// error where the copy was not written.
std::optional<OsError> write_copy(Infile& infile, std::span<const Match> repairs,
                                  const OsString& output, Progress& progress);

// Reads the file at `path` back from the disk, not from memory (what a
// later reader gets), handing each piece to `take` and counting it into
// `counter`; false where it cannot be read.
bool read_back(const OsString& path, const std::function<void(std::span<const uint8_t>)>& take,
               WorkCounter& counter);

// Writes the repaired copy, from one more read of the file with the
// repair made as its chunk passes, and reads it back; the status to end
// with. The repair's match line is already out, so a copy that fails to
// be written still leaves the user the repair to apply by hand. Both show
// on the progress line, as its stages writing and checking of `progress`.
int write_repaired_copy(RunInput& input, const Match& m, const OsString& output,
                        Progress& progress);

}  // namespace pairmend
