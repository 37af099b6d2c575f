#!/usr/bin/env python3
"""The device kernel's source, as the program builds it, compiled for
graphics processors this machine does not have, as their vendors'
OpenCL compilers compile it: clang and libclc for NVPTX, then NVIDIA's
ptxas for sm_89 (Ada); clang and libclc for AMDGPU gfx1100 (RDNA 3) and
gfx1030 (RDNA 2). Both vendors' compilers are LLVM underneath (AMD's
is clang itself), and ptxas is NVIDIA's own last step.

Each target fails on a build error (an unresolved function among them:
a function left out of line that no definition backs), on any call left
in the code, on a stack frame, scratch or spill, and on sm_89 on more
than 64 registers a work-item. Each prints its registers, its stack and
its instructions per 64-byte block. A tool that is missing fails the
check, naming it: it never passes untried.

Usage: kernel_compile_check.py PRINT_KERNEL_SOURCE
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

PRINT_KERNEL_SOURCE = sys.argv[1]

CLANG = "clang-15"  # the release whose libclc Debian ships as libclc-15
LIBCLC = "/usr/lib/clc"
PTXAS_FOLDERS = ["/usr/local/cuda/bin"]  # where the CUDA toolkit installs, if not on PATH
SM89_MOST_REGISTERS = 64

# clang takes the source as an OpenCL driver does (OpenCL C 1.2, built-ins
# declared, optimised) and links libclc's definitions of the built-ins.
# The triples are libclc's own: nvptx64-unknown-nvidiacl makes the same
# PTX as nvptx64-nvidia-cuda, and linking modules of other triples warns.
# clang 15 knows no sm_89: its newest PTX target, sm_86, is what ptxas
# then compiles for sm_89.
OPENCL = ["-x", "cl", "-cl-std=CL1.2", "-O3", "-Werror", "-Xclang", "-finclude-default-header"]
TARGETS = [
    ("sm_89", ["-target", "nvptx64-unknown-nvidiacl", "-march=sm_86"], "nvptx64--nvidiacl.bc"),
    ("gfx1100", ["-target", "amdgcn-unknown-amdhsa", "-mcpu=gfx1100", "-nogpulib"],
     "amdgcn--amdhsa.bc"),
    ("gfx1030", ["-target", "amdgcn-unknown-amdhsa", "-mcpu=gfx1030", "-nogpulib"],
     "amdgcn--amdhsa.bc"),
]

# Instructions per block. A loop is a backward branch and the lines from
# the label it branches to down to it. Every MD5 step rotates once (PTX
# shf.l.wrap, AMDGPU v_alignbit), so a loop with 64 rotations a trip holds
# one compression; the shortest such loop, per 64 rotations, is the body's
# loop over unchanged blocks, which nearly every block of a run goes
# through (the loops over a lane's changed blocks add its xors). Every
# instruction of it counts: loads, the loop's own count and branch, and on
# AMDGPU the waits and scheduling hints. PTX is NVIDIA's virtual
# instruction set, which ptxas still turns into fewer machine
# instructions; those are counted only for the whole kernel, by its size,
# for want of a disassembler (the CUDA install here has no nvdisasm).
SYNTAX = {
    "nvptx": dict(label=re.compile(r"^(\$L__BB\d+_\d+):"),
                  branch=re.compile(r"\bbra(?:\.uni)?\s+(\$L__BB\d+_\d+);"),
                  rotation=re.compile(r"^shf\.[lr]\.wrap\.b32\b"),
                  comment="//", call=re.compile(r"^call\b|^\.extern\b|^\.func\b")),
    "amdgpu": dict(label=re.compile(r"^(\.LBB\d+_\d+):"),
                   branch=re.compile(r"^s_c?branch\w*\s+(\.LBB\d+_\d+)"),
                   rotation=re.compile(r"^v_alignbit_b32\b"),
                   comment=";", call=re.compile(r"^s_swappc_b64\b|^s_setpc_b64\b")),
}


class Failed(Exception):
    pass


def run(command, **kwargs):
    p = subprocess.run(command, capture_output=True, text=True, timeout=120, **kwargs)
    if p.returncode != 0:
        raise Failed(f"{' '.join(command)} exited with {p.returncode}:\n{p.stdout}{p.stderr}")
    return p


def instructions(lines, syntax):
    """The instructions of an assembly listing, as (its line's index,
    its text without comment), labels and directives left out."""
    out = []
    for index, line in enumerate(lines):
        text = line.split(syntax["comment"], 1)[0].strip()
        if not text or text in ("{", "}") or text.startswith(".") or syntax["label"].match(text):
            continue
        out.append((index, text))
    return out


def per_block(listing, kind):
    """(instructions, vector instructions) a block, in the shortest loop
    that holds whole compressions; None where no loop does."""
    syntax = SYNTAX[kind]
    lines = listing.splitlines()
    labels = {}
    for index, line in enumerate(lines):
        m = syntax["label"].match(line.strip())
        if m:
            labels[m.group(1)] = index
    code = instructions(lines, syntax)
    best = None
    for index, text in code:
        m = syntax["branch"].search(text)
        if not m or labels.get(m.group(1), index) >= index:
            continue
        body = [t for i, t in code if labels[m.group(1)] < i <= index]
        rotations = sum(1 for t in body if syntax["rotation"].match(t))
        if rotations < 64 or rotations % 64:
            continue
        trips = rotations // 64
        figure = (len(body) / trips, sum(1 for t in body if t.startswith("v_")) / trips)
        if best is None or figure[0] < best[0]:
            best = figure
    return best


def code_problems(listing, kind):
    """What the listing shows wrong whatever the target: functions left
    out of line, and no loop of whole compressions."""
    problems = []
    left = calls(listing, kind)
    if left:
        problems.append("functions left out of line: " + "; ".join(sorted(set(left))[:3]))
    if per_block(listing, kind) is None:
        problems.append("no loop holds a whole compression (64 rotations a trip)")
    return problems


def calls(listing, kind):
    """The lines that call a function, declare one or define one beside
    the kernel: each is a function left out of line."""
    syntax = SYNTAX[kind]
    lines = (line.split(syntax["comment"], 1)[0].strip() for line in listing.splitlines())
    return [line for line in lines if syntax["call"].match(line)]


def check_nvptx(source, flags, library, folder, ptxas):
    ptx = os.path.join(folder, "md5_lanes.ptx")
    cubin = os.path.join(folder, "md5_lanes.cubin")
    run([CLANG, *OPENCL, *flags, "-S", "-o", ptx, "-Xclang", "-mlink-builtin-bitcode",
         "-Xclang", library, source])
    listing = open(ptx).read()
    # ptxas fails on a function declared and never defined.
    report = run([ptxas, "-arch=sm_89", "-v", "-o", cubin, ptx]).stderr
    m = re.search(r"Used (\d+) registers", report)
    frame = re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads",
                      report)
    if not m or not frame:
        raise Failed(f"ptxas -v reported no registers or stack frame:\n{report}")
    registers = int(m.group(1))
    stack, stores, loads = (int(g) for g in frame.groups())
    # From Volta on every machine instruction takes 16 bytes.
    sections = run(["readelf", "-S", "-W", cubin]).stdout
    text = re.search(r"\.text\.md5_lanes\s+PROGBITS\s+\S+\s+\S+\s+([0-9a-f]+)", sections)
    if not text:
        raise Failed(f"the cubin has no .text.md5_lanes:\n{sections}")
    machine = int(text.group(1), 16) // 16
    compressions = sum(1 for _, t in instructions(listing.splitlines(), SYNTAX["nvptx"])
                       if SYNTAX["nvptx"]["rotation"].match(t)) // 64
    block = per_block(listing, "nvptx")
    figures = (f"registers {registers}, stack frame {stack} bytes, spills {stores}/{loads} bytes"
               + (f"; per block {block[0]:.0f} PTX instructions" if block else "")
               + f"; the kernel's machine code {machine} instructions, {compressions} "
               f"compressions written out")
    problems = code_problems(listing, "nvptx")
    if registers > SM89_MOST_REGISTERS:
        problems.append(f"{registers} registers, more than {SM89_MOST_REGISTERS}")
    if stack or stores or loads:
        problems.append("a stack frame or spills")
    return figures, problems


def check_amdgpu(source, flags, library, folder):
    asm = os.path.join(folder, "md5_lanes.s")
    obj = os.path.join(folder, "md5_lanes.o")
    link = ["-Xclang", "-mlink-builtin-bitcode", "-Xclang", library]
    run([CLANG, *OPENCL, *flags, "-S", "-o", asm, *link, source])
    run([CLANG, *OPENCL, *flags, "-c", "-o", obj, *link, source])
    listing = open(asm).read()
    meta = {}
    for key in ("vgpr_count", "sgpr_count", "private_segment_fixed_size", "vgpr_spill_count",
                "sgpr_spill_count"):
        m = re.search(rf"^\s+\.{key}:\s+(\d+)$", listing, re.M)
        if not m:
            raise Failed(f"the assembly's metadata has no .{key}")
        meta[key] = int(m.group(1))
    block = per_block(listing, "amdgpu")
    figures = (f"VGPRs {meta['vgpr_count']}, SGPRs {meta['sgpr_count']}, scratch "
               f"{meta['private_segment_fixed_size']} bytes, spills {meta['vgpr_spill_count']} "
               f"VGPRs/{meta['sgpr_spill_count']} SGPRs") + (
               f"; per block {block[0]:.0f} instructions, {block[1]:.0f} of them vector"
               if block else "")
    problems = code_problems(listing, "amdgpu")
    # The object links nothing in: a symbol it leaves undefined is a
    # function no definition backs.
    symbols = run(["readelf", "-s", "-W", obj]).stdout
    undefined = [line.split()[-1] for line in symbols.splitlines()
                 if re.search(r"\sUND\s+\S+$", line)]
    if undefined:
        problems.append("unresolved functions: " + ", ".join(undefined))
    if meta["private_segment_fixed_size"] or meta["vgpr_spill_count"] or meta["sgpr_spill_count"]:
        problems.append("scratch or spills")
    return figures, problems


def main():
    missing = []
    if not shutil.which(CLANG):
        missing.append(f"{CLANG} (Debian's clang-15)")
    for _, _, library in TARGETS:
        if not os.path.exists(os.path.join(LIBCLC, library)):
            missing.append(f"{os.path.join(LIBCLC, library)} (Debian's libclc-15)")
    if not shutil.which("readelf"):
        missing.append("readelf (Debian's binutils)")
    ptxas = shutil.which("ptxas") or next(
        (p for p in (os.path.join(f, "ptxas") for f in PTXAS_FOLDERS) if os.access(p, os.X_OK)),
        None)
    if not ptxas:
        missing.append("ptxas, on PATH or in " + ", ".join(PTXAS_FOLDERS) + " (the CUDA toolkit)")
    if missing:
        print("FAIL  missing: " + "; ".join(dict.fromkeys(missing)))
        return 1
    failed = 0
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "md5_lanes.cl")
        with open(source, "w") as f:
            f.write(run([PRINT_KERNEL_SOURCE]).stdout)
        for name, flags, library in TARGETS:
            where = os.path.join(folder, name)
            os.mkdir(where)
            try:
                if name.startswith("sm_"):
                    figures, problems = check_nvptx(source, flags, os.path.join(LIBCLC, library),
                                                    where, ptxas)
                else:
                    figures, problems = check_amdgpu(source, flags, os.path.join(LIBCLC, library),
                                                     where)
            except Failed as e:
                figures, problems = str(e)[:4000], ["the build failed"]
            print(f"{'FAIL' if problems else 'ok'}  {name:8} {figures}"
                  + (f"\n      {'; '.join(problems)}" if problems else ""))
            failed += bool(problems)
    print(f"{len(TARGETS) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
