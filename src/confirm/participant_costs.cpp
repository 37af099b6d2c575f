#include "confirm/participant_costs.h"

namespace pairmend {

LaneCost device_cost(const LaneDevice& device) {
  LaneCost cost;
  cost.throughput = device.rate();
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
