// Which OpenCL devices a run's sweep uses beside the processor's workers.
// pairmend has no setting for it: it uses every GPU or other accelerator
// that passes its self-test, once the work promises to repay their start
// (loading the library, building the kernel, the self-test: about a second
// on a GPU's driver). OpenCL drivers for processors are left out: they
// would share the cores with the program's own lanes, which are faster.
// pairmend-apply lets its user choose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/lane_device.h"

namespace pairmend {

struct DeviceChoice {
  enum class Use {
    automatic,  // accelerators, where the work repays their start
    cpu,        // the processor's lanes alone
    all,        // every accelerator, whatever the work
    one,        // device `number` of the list, of whatever kind, whatever the work
  };
  Use use = Use::automatic;
  unsigned number = 0;
};

// Lane-bytes of MD5 that a file of `len` bytes is likely to need: about
// len / 131072 candidates (one pattern in 65,536 at each even offset fits
// a given CRC-32 change by chance), each hashing half the file on average.
double predicted_work(uint64_t len);

// Work below this, about 4 s on two AVX-512 cores (60 GB/s), is done
// before a GPU's driver would have built the kernel and tested it: a file
// of about 256 MiB.
inline constexpr double DEVICE_START_WORK = double(uint64_t{1} << 38);

// Builds where the processor's OpenCL (PoCL) counts as a device and the
// processor's lanes stay off, so that every batch goes through OpenCL:
// the build that runs the device path end to end on machines without a
// GPU. Its processor's lanes take over only from devices that faulted.
#ifdef PAIRMEND_DEVICES_ONLY
inline constexpr bool DEVICES_ONLY = true;
#else
inline constexpr bool DEVICES_ONLY = false;
#endif

// The devices at work in a run.
struct RunDevices {
  std::vector<FoundDevice> found;
  std::vector<LaneDevice*> working;
  bool cpu_lanes = true;
};

// Finds, builds and tests the devices that `choice` asks for, for a file
// of `len` bytes.
RunDevices start_devices(const DeviceChoice& choice, uint64_t len);

// What works in the sweep, for the progress line: "2 cores",
// "2 cores + RTX 4090", "RTX 4090 + RX 6800".
std::string workers_text(unsigned cores, const RunDevices& devices);

}  // namespace pairmend
