// The one table of kernels: for each job, the fastest kernel that this
// processor runs, chosen once from the cached processor features. The
// program goes through kernels() (the device self-test's reference aside,
// kernels.h); the lists below exist so that tests and benchmarks can run
// every kernel built in.
#pragma once

#include <cstdint>
#include <span>

#include "arch/kernels.h"

namespace pairmend {

// Each entry: the kernel, the CpuFeature bits it needs to run (0 for a
// portable kernel), and the bits of the kinds of core it is chosen for
// beyond those (0 for any). Tests run every kernel wherever it runs.
struct Crc32KernelEntry {
  const char* name;
  Crc32Kernel update;
  uint32_t needs;
  uint32_t suits = 0;
};

struct Md5BlocksKernelEntry {
  const char* name;
  Md5BlocksKernel run;
  uint32_t needs;
  uint32_t suits = 0;
};

// `narrower`: the kernel of the same instruction set with fewer lanes, for
// the batches where fewer candidates at a time shorten the run (see
// confirm/batch_plan.cpp); none for the portable one.
struct Md5LanesKernelEntry {
  const char* name;
  Md5LanesKernel run;
  unsigned lanes;
  uint32_t needs;
  uint32_t suits = 0;
  const char* narrower = nullptr;
};

struct KernelTable {
  Crc32KernelEntry crc32;
  Md5BlocksKernelEntry md5_blocks;
  Md5LanesKernelEntry md5_lanes;
};

// Filled on first use; the same table for the rest of the run.
const KernelTable& kernels();

// Every kernel built in, fastest first, the portable one last.
std::span<const Crc32KernelEntry> crc32_kernels();
std::span<const Md5BlocksKernelEntry> md5_blocks_kernels();
std::span<const Md5LanesKernelEntry> md5_lanes_kernels();

// `kernel`'s narrower kernel where it has one, else `kernel` itself.
const Md5LanesKernelEntry& narrower_lanes_kernel(const Md5LanesKernelEntry& kernel);

// Whether this processor runs a kernel that needs `needs`.
bool cpu_runs(uint32_t needs);

}  // namespace pairmend
