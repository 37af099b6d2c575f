// pairmend infile crc32 md5
//
// Finds every two-byte correction at an even offset of infile that gives it
// both the CRC-32 and the MD5 digest it had when intact, and prints them.
// No file is changed.
#include "main/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  pairmend::platform_init();
  const auto operands = pairmend::command_line_operands(argc, argv);
  return pairmend::run(operands);
}
