// pairmend-apply's devices: --devices, the list of the processor's lanes
// and every OpenCL device, each self-tested and measured; and the check
// that a device chosen by its number works before the search begins.
#pragma once

#include <optional>

#include "engine/devices.h"

namespace pairmend {

// --devices: the list, on standard output.
void list_devices();

// Where `choice` names a device by number: none where it works, else the
// status to end with, its reason written.
std::optional<int> check_chosen_device(const DeviceChoice& choice);

}  // namespace pairmend
