#!/usr/bin/env python3
"""Checks that the program's layers only call down.

Every folder under src/ is a layer, and a file may include headers of its
own layer and of the layers below it, never one above it or one beside it
(crc and md5 know nothing of each other). A file's folder thus tells what
it may include; a folder that is in no layer fails too, so that a new one
is placed on purpose.

The check then proves itself on a scratch copy of the tree: an include
planted upward and one planted sideways must each fail, named by file and
line.

Usage: layering.py SRC_DIR
"""
import pathlib
import re
import shutil
import sys
import tempfile

# Bottom to top; layers in one row are peers. Kept in step with the
# README's Layout section.
LAYERS = [
    ["platform"],   # the operating system: files, console, threads' ids, fatal stops
    ["parallel"],   # the worker pool, the work counters, the division by cost
    ["arch"],       # the processor probe, the kernel table and every kernel
    ["records"],    # the records the stages hand each other
    ["device"],     # OpenCL devices as lane kernels, loaded at run time
    ["crc", "md5", "sha"],  # the two checksums, the CRC-32's polynomial arithmetic; SHA-1 and SHA-256
    ["search", "confirm", "sources"],  # the pattern table and the offset scan; the MD5 sweep over the file; the checksum files people keep
    ["engine"],     # the staged search that the programs share, and its texts
    ["main", "cluster", "apply"],  # pairmend's, pairmend-mpi's and pairmend-apply's drivers
    ["check"],      # pairmend-check's driver, which mends as pairmend-apply does
]
RANK = {folder: rank for rank, row in enumerate(LAYERS) for folder in row}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(path, src):
    """The top folder of a file under src, or None for a file at its root."""
    parts = path.relative_to(src).parts
    return parts[0] if len(parts) > 1 else None


def problems(src):
    found = []
    for path in sorted(p for p in src.rglob("*") if p.suffix in (".h", ".cpp")):
        name = path.relative_to(src.parent).as_posix()
        layer = layer_of(path, src)
        if layer not in RANK:
            found.append(f"{name}: in no layer (add its folder to LAYERS)")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            folder = target.split("/")[0] if "/" in target else None
            if folder == layer:
                continue
            if folder not in RANK:
                found.append(f"{name}:{number}: includes {target}, which is in no layer")
            elif RANK[folder] > RANK[layer]:
                found.append(f"{name}:{number}: includes {target}: {layer} may not reach up to {folder}")
            elif RANK[folder] == RANK[layer]:
                found.append(f"{name}:{number}: includes {target}: {layer} and {folder} must not know each other")
    return found


def planted_include_fails(src, victim, include, expect):
    """Plants `include` after the first line of `victim` in a copy of the
    tree and tells whether the check then names that file and line."""
    with tempfile.TemporaryDirectory() as scratch:
        copy = pathlib.Path(scratch) / "src"
        shutil.copytree(src, copy)
        target = copy / victim
        lines = target.read_text(encoding="utf-8").splitlines(keepends=True)
        lines.insert(1, f'#include "{include}"\n')
        target.write_text("".join(lines), encoding="utf-8")
        return any(p.startswith(f"src/{victim}:2: ") and expect in p for p in problems(copy))


def main():
    src = pathlib.Path(sys.argv[1]).resolve()
    found = problems(src)
    for problem in found:
        print(problem)
    plants = [
        ("platform/fatal.cpp", "engine/search.h", "may not reach up"),
        ("crc/poly.cpp", "md5/md5.h", "must not know each other"),
    ]
    for victim, include, expect in plants:
        if not (src / victim).exists():
            print(f"self-check: {victim} is gone; choose another file to plant into")
            return 1
        if not planted_include_fails(src, victim, include, expect):
            print(f"self-check: #include \"{include}\" planted in {victim} was not caught")
            return 1
    files = sum(1 for p in src.rglob("*") if p.suffix in (".h", ".cpp"))
    print(f"{files} files, layers {' < '.join('/'.join(row) for row in LAYERS)}: "
          f"{'in order' if not found else f'{len(found)} problems'}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
