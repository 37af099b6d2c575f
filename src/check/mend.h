// One listed file checked and, where damaged, mended: a file of a
// catalogue or list whole, as pairmend-apply searches it (each search
// saved and continued as its are), or a PAR2 set's file slice by slice,
// each damaged slice searched alone from its own checksums, in memory.
#pragma once

#include "apply/apply_saved_search.h"
#include "check/catalogue.h"
#include "check/check_options.h"
#include "check/file_report.h"
#include "engine/progress.h"
#include "platform/platform.h"
#include "sources/listed_file.h"
#include "sources/par2_set.h"

namespace pairmend {

struct MendRun {
  const CheckOptions& options;
  Progress& progress;
  RunSaves* saves = nullptr;  // none with --no-save
};

// The file at `path`, listed as `listed`, whole.
FileReport mend_whole(const MendRun& run, const ListedFile& listed, const OsString& path);

// The file at `path`, the set's `file`, slice by slice; `index` is what
// the par2 command for the blocks still needed names.
FileReport mend_slices(const MendRun& run, const Par2Set& set, const Par2File& file,
                       const OsString& path, const OsString& index);

// The par2 command that repairs the set with `copy` as one more source of
// blocks (none: the set's files alone).
std::string par2_repair_command(const OsString& index, const OsString* copy);

}  // namespace pairmend
