// pairmend-apply's copy: where it goes, and the copy with the repair made,
// written under a new name and read back before it counts as written.
#pragma once

#include "apply/apply_options.h"
#include "engine/run_input.h"
#include "platform/platform.h"
#include "records/match.h"

namespace pairmend {

// Where the copy goes: -o's name, infile's last name with .repaired in the
// folder -o names, or infile with .repaired added.
OsString output_path(const ApplyOptions& options);

// Writes the repaired copy, from one more read of the file with the
// repair made as its chunk passes, and reads it back; the status to end
// with. The repair's match line is already out, so a copy that fails to
// be written still leaves the user the repair to apply by hand.
int write_repaired_copy(RunInput& input, const Match& m, const OsString& output);

}  // namespace pairmend
