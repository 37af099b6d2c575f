// pairmend-apply's copy: where it goes, whether its folder has room for
// it, and the copy with the repair made, written under a new name and read
// back before it counts as written.
#pragma once

#include <cstdint>
#include <optional>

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

// Writes the repaired copy, from one more read of the file with the
// repair made as its chunk passes, and reads it back; the status to end
// with. The repair's match line is already out, so a copy that fails to
// be written still leaves the user the repair to apply by hand. Both show
// on the progress line, as its stages writing and checking of `progress`.
int write_repaired_copy(RunInput& input, const Match& m, const OsString& output,
                        Progress& progress);

}  // namespace pairmend
