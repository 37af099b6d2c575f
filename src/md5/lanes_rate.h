// How fast the processor's lane kernel hashes here, on every worker at
// once: the figure that pairmend-apply --devices shows beside the
// devices' rates, in the same unit (lane-bytes per second: bytes hashed,
// summed over the lanes).
#pragma once

#include "arch/dispatch.h"
#include "parallel/worker_pool.h"

namespace pairmend {

// Hashes unchanged lanes over one piece, repeatedly, on every worker of
// `pool` for about `seconds`, and returns lane-bytes per second.
double measure_lanes_rate(const Md5LanesKernelEntry& kernel, WorkerPool& pool,
                          double seconds = 0.2);

}  // namespace pairmend
