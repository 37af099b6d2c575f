// Prints the OpenCL C source of the device lane kernel, as the program
// hands it to each driver, for kernel_compile_check.py to compile for the
// devices this machine lacks.
#include <cstdio>

#include "device/md5_lanes_cl.h"

int main() {
  const std::string source = pairmend::md5_lanes_cl_source();
  return std::fwrite(source.data(), 1, source.size(), stdout) == source.size() &&
                 std::fflush(stdout) == 0
             ? 0
             : 1;
}
