// The models a sweep starts its participants from (confirm/chunk_split.h):
// a device's from what it measured at its start, the processor's workers'
// from a core's rate.
#pragma once

#include <cstdint>

#include "confirm/chunk_split.h"
#include "device/lane_device.h"

namespace pairmend {

// A device's model, from its start's measurements.
LaneCost device_cost(const LaneDevice& device);

// `workers` cores each hashing `core_rate` lane-bytes per second in
// batches of `width` lanes: a chunk costs them at least one batch's time
// on one core.
LaneCost processor_cost(double core_rate, unsigned width, unsigned workers);

}  // namespace pairmend
