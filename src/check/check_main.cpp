// pairmend-check [options] SOURCE [SOURCE2] [FILE|FOLDER ...]
//
// Checks the files a PAR2 set, a DAT or an md5sum list with its SFV
// lists, and writes a repaired copy of each that a few bytes' damage
// keeps from its checksums; no file is ever changed or replaced.
#include "check/check_run.h"
#include "platform/fatal.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  pairmend::platform_init();
  // A person reads its errors in a log too.
  pairmend::give_hints_everywhere();
  const auto args = pairmend::command_line_operands(argc, argv);
  return pairmend::run_check(args, PAIRMEND_VERSION);
}
