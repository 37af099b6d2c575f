#include "confirm/participant_costs.h"

namespace pairmend {

LaneCost device_cost(const LaneDevice& device) {
  LaneCost cost;
  cost.block_floor = device.block_floor();
  cost.throughput = device.throughput();
  cost.chunk_seconds = device.run_seconds();
  // A device found without its measurement (tests') has its self-test's
  // rate alone.
  if (cost.throughput <= 0) cost.throughput = device.rate();
  return cost;
}

LaneCost processor_cost(double core_rate, unsigned width, unsigned workers) {
  LaneCost cost;
  if (core_rate <= 0) return cost;
  cost.block_floor = double(width) * 64 / core_rate;
  cost.throughput = double(workers) * core_rate;
  cost.batch_lanes = width;
  return cost;
}

}  // namespace pairmend
