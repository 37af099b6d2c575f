// pairmend-apply's devices: --devices, the list of the processor's lanes
// and every OpenCL device, each self-tested and measured, with the build
// log of a device whose kernel did not build; and the check that a device
// chosen by its number works before the search begins.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/devices.h"

namespace pairmend {

// --devices: the list, on standard output. A processor's OpenCL driver is
// timed again beside the lanes, for SHARED_TIMING_SECONDS, and said to be
// slower than them where the two together hash less than the lanes alone.
void list_devices();
inline constexpr double SHARED_TIMING_SECONDS = 0.3;

// What --devices prints under a device whose kernel did not build: the
// first BUILD_LOG_LINES lines of the driver's build log (trailing blank
// ones dropped), each cut to its first BUILD_LOG_WIDTH bytes, escaped as
// diagnostics show text from elsewhere and indented by four spaces; then
// how many lines it left out. Nothing for an empty log. A driver may log
// thousands of lines, one for each warning, which would bury the list.
inline constexpr size_t BUILD_LOG_LINES = 12;
inline constexpr size_t BUILD_LOG_WIDTH = 200;
std::string build_log_lines(std::string_view log);

// Where `choice` names a device by number: none where it works, else the
// status to end with, its reason written.
// `program` starts its message.
std::optional<int> check_chosen_device(const DeviceChoice& choice,
                                       std::string_view program = "pairmend-apply");

}  // namespace pairmend
