// pairmend-apply [-o OUTPUT] [--offset 0xOFFSET] infile crc32 md5
//
// Finds the repair as pairmend does and writes a repaired copy, checked by
// reading it back; infile is never changed and no file is ever replaced.
#include "apply/apply_run.h"
#include "platform/fatal.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  pairmend::platform_init();
  // A person reads its errors in a log too.
  pairmend::give_hints_everywhere();
  const auto args = pairmend::command_line_operands(argc, argv);
  return pairmend::run_apply(args, PAIRMEND_VERSION);
}
