#!/usr/bin/env python3
"""Checks that no instruction beyond the x86-64 baseline leaves its kernel.

The kernels under src/arch/x86/ are built for PCLMULQDQ, AVX2 or AVX-512
and entered only where the processor has them; everything else (the
feature probe beside them too) is built for the baseline. Two things keep their
instructions from reaching other processors:
  - no other object file of the program holds any such instruction;
  - a kernel object defines no shared (weak or COMDAT) code, which the
    linker could keep as the one copy for the whole program, and no
    global function but its kernel, named after the file.
Usage: isa_confinement.py OBJECT_DIR [KERNEL_SOURCE ...]
(the kernel sources as the build lists them, relative to the project)
"""
import pathlib
import re
import subprocess
import sys


# SSSE3 and SSE4.1 (implied by -msse4.1) and PCLMULQDQ, by AT&T mnemonic.
# Every AVX instruction is VEX- or EVEX-encoded and so begins with "v",
# or names a ymm, zmm or mask register.
EXTENDED = re.compile(
    r"^(v\w+|k\w+|pclmul\w*|pshufb|palignr|pabs[bwd]|phadd\w+|phsub\w+|pmaddubsw|pmulhrsw|"
    r"psign[bwd]|pblend\w+|blend\w+|dpp[sd]|extractps|insertps|movntdqa|mpsadbw|packusdw|"
    r"pcmpeqq|pextr[bdq]|pinsr[bdq]|pmax[su][bdw]|pmin[su][bdw]|pmov[sz]x\w+|pmuldq|pmulld|"
    r"ptest|round[ps][sd]|phminposuw)$")
WIDE_REGISTER = re.compile(r"%(ymm|zmm|k[0-7])\b")


def extended_instructions(obj):
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-C", str(obj)],
                             capture_output=True, text=True, check=True).stdout
    function = "?"
    found = []
    for line in listing.splitlines():
        head = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if head:
            function = head.group(1)
            continue
        parts = line.split("\t")
        if len(parts) < 2 or not re.match(r"^\s*[0-9a-f]+:$", parts[0]):
            continue
        text = parts[1].strip()
        mnemonic = text.split()[0] if text else ""
        if EXTENDED.match(mnemonic) or WIDE_REGISTER.search(text):
            found.append(f"{function}: {text}")
    return found


def shared_or_global_code(obj, kernel):
    symbols = subprocess.run(["nm", "-C", "--defined-only", str(obj)],
                             capture_output=True, text=True, check=True).stdout
    bad = []
    for line in symbols.splitlines():
        fields = line.split(" ", 2)
        if len(fields) < 3:
            continue
        kind, name = fields[1], fields[2]
        # W: a weak function (V, a weak object, is data and runs nothing);
        # i: an indirect function, chosen at load time.
        if kind in ("W", "i"):
            bad.append(f"shared: {name}")
        elif kind == "T" and name.split("(")[0] != kernel:
            bad.append(f"global: {name}")
    return bad


def main():
    objects = sorted(pathlib.Path(sys.argv[1]).rglob("*.o"))
    kernel_sources = sys.argv[2:]
    if not objects:
        print(f"no object files under {sys.argv[1]}")
        return 1
    failures = []
    kernels_seen = 0
    for obj in objects:
        source = next((k for k in kernel_sources if obj.as_posix().endswith(f"/{k}.o")), None)
        if source:
            kernels_seen += 1
            kernel = "pairmend::" + pathlib.PurePosixPath(source).stem
            failures += [f"{obj.name}: {x}" for x in shared_or_global_code(obj, kernel)]
        else:
            failures += [f"{obj.name}: {x}" for x in extended_instructions(obj)]
    if kernels_seen != len(kernel_sources):
        failures.append(f"{len(kernel_sources)} kernel sources given, {kernels_seen} objects found")
    # A build may leave every kernel out (PAIRMEND_NO_...); then the
    # first check alone applies.
    for failure in failures[:40]:
        print(failure)
    print(f"{len(objects)} objects, {kernels_seen} kernels: "
          f"{'confined' if not failures else f'{len(failures)} problems'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
