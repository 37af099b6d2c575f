// Where each listed file is: by its name under the source's folder (a
// DAT's also under its game's folder), else among the FILEs and in the
// FOLDERs given, by its last name, else by its size where only one of
// them has it (a renamed dump). A name that would lead outside the
// source's folder ("../x", "/etc/x", "C:\x") is never opened there: only
// a FILE given by its last name stands for it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "check/catalogue.h"
#include "platform/platform.h"

namespace pairmend {

struct Located {
  std::optional<OsString> path;  // none where it was not found
  // Where not found: why not, where there is more to say than "missing"
  // (a name outside the folder; an archive that holds it).
  std::string reason;
  // A name outside the source's folder that no FILE given stands for.
  bool outside = false;
};

// A name that is relative, and has no ".." in it, nor an empty part.
bool stays_in_folder(std::string_view name);

// Each listed file's place, in the catalogue's order. A file given or
// found is matched to one entry at most.
std::vector<Located> locate_files(const Catalogue& catalogue, std::span<const OsString> places);

}  // namespace pairmend
