#!/usr/bin/env python3
"""The device kernel under oclgrind, a simulator of an OpenCL device that
reports out-of-bounds accesses, data races, uninitialised values and API
misuse: the self-test, the device's own cases (work-group sizes, launches
sized by the model, lanes kept on the device, launches that never end),
the lane kernels' table of cases and the small sweep cases run on it as
their only device, and must pass with nothing in its log.

oclgrind's check of uninitialised values fails inside the simulator when
a buffer is written from a thread other than the one that made it, as
the sweep's device threads do; that check runs on the device's cases and
the table of cases, which run on the test's main thread.

Usage: oclgrind_check.py OCLGRIND_ICD DEVICE_TEST MD5_LANES_TEST SWEEP_TEST
"""
import os
import re
import subprocess
import sys
import tempfile

ICD, DEVICE_TEST, MD5_LANES_TEST, SWEEP_TEST = sys.argv[1:]

RUNS = [
    ([DEVICE_TEST, "--gtest_filter=Devices.EveryOne*:Devices.LanesChangingTwoWords*:"
                   "Devices.EveryWorkGroupSize*:Devices.LaunchesSized*:Devices.Resident*:"
                   "Cases/HungLaunchTest.*"],
     {"OCLGRIND_CHECK_API": "1", "OCLGRIND_DATA_RACES": "1", "OCLGRIND_UNINITIALIZED": "1"}),
    ([MD5_LANES_TEST, "--gtest_filter=Cases/DeviceLanesTest.*:Cases/DeviceTwoWordLanesTest.*"],
     {"OCLGRIND_CHECK_API": "1", "OCLGRIND_DATA_RACES": "1", "OCLGRIND_UNINITIALIZED": "1"}),
    ([SWEEP_TEST, "--gtest_filter=*opencl_device*:DeviceFaults.*:-*Many*:*Shares*:*Progress*"],
     {"OCLGRIND_CHECK_API": "1", "OCLGRIND_DATA_RACES": "1"}),
]


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as folder:
        # The ICD loader takes its drivers from this folder alone: oclgrind
        # is the only device.
        with open(os.path.join(folder, "oclgrind.icd"), "w") as f:
            f.write(ICD + "\n")
        for number, (command, checks) in enumerate(RUNS):
            log = os.path.join(folder, f"log-{number}")
            env = dict(os.environ, OCL_ICD_VENDORS=folder, OCLGRIND_LOG=log, **checks)
            p = subprocess.run(command, env=env, capture_output=True, text=True, timeout=1200)
            count = re.search(r"\[  PASSED  \] (\d+) test", p.stdout)
            ran = count is not None and int(count.group(1)) > 0 and "[  SKIPPED ]" not in p.stdout
            report = open(log).read() if os.path.exists(log) else ""
            ok = p.returncode == 0 and ran and report == ""
            print(f"{'ok' if ok else 'FAIL'}  {' '.join(os.path.basename(c) for c in command)} "
                  f"({', '.join(sorted(checks))})")
            if not ok:
                print(p.stdout[-3000:], p.stderr[-3000:], report[:3000], sep="\n")
                failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
