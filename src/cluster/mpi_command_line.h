// pairmend-mpi's command line: what it asks for, its operands, the path
// of the saved state and the shape of damage searched. It needs nothing of
// MPI, so that its tests build without an MPI library.
#pragma once

#include <optional>
#include <span>

#include "platform/platform.h"
#include "records/burst.h"

namespace pairmend {

// What the command line asks for. --help and --version count only as the
// sole argument, so that three operands always name a search, whatever
// they look like (a file named --help among them). The options come
// before the operands, in any order, each at most once, and -- ends them;
// a first -- is dropped, as pairmend-apply drops it: a script that writes
// it before a file name would otherwise get the usage line and status 0,
// the status of a run that found nothing.
struct CommandLine {
  enum Request { search, help, version, usage } request;
  std::span<const OsString> operands;  // what the ranks compare the count of
  std::optional<OsString> state;       // --state PATH
  // --damage SHAPE; without it, aligned pairs in a file of even length, as
  // pairmend searches.
  std::optional<DamageShape> damage;
  // --first: the candidates confirmed from the file's end in groups, and
  // the job ends after the group that confirms one, as pairmend-apply
  // confirms them.
  bool first = false;
};

CommandLine parse_command_line(std::span<const OsString> args);

}  // namespace pairmend
