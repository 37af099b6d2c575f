// Runs the built pairmend binary and captures what it prints, for tests of
// the whole program. POSIX only, like the machines the tests run on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pairmend::test {

enum class StdoutTo {
  pipe,         // captured
  dev_full,     // every write fails with "No space left on device"
  closed_pipe,  // the reader has gone: writes fail with "Broken pipe"
};

struct RunOptions {
  StdoutTo stdout_to = StdoutTo::pipe;
  std::optional<uint64_t> address_space_limit;  // bytes, set with setrlimit in the child
};

struct ProgramResult {
  int exit_status = -1;  // -1 when the process was killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

ProgramResult run_pairmend(const std::vector<std::string>& args, const RunOptions& options = {});

// A file in a directory of this test process's own, removed at exit.
std::string write_temp_file(const std::string& name, std::span<const uint8_t> bytes);
std::string temp_path(const std::string& name);

std::string hex_of(std::span<const uint8_t> bytes);
std::string crc_hex(uint32_t crc);  // eight lower-case digits

}  // namespace pairmend::test
