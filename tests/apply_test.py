#!/usr/bin/env python3
"""pairmend-apply, end to end, on Linux or (with --runner wine) its .exe
under Wine. In every case the damaged file's bytes and modification time
stay as they were, and its folder holds no file the case did not expect
(no temporary file left behind):

  - one repair: its match line first, as pairmend prints it, then the
    "wrote" line; the copy, under the default name, under -o, --output=,
    -oFILE and, for -o naming a folder, as NAME.repaired in it, has the
    intact file's bytes, also for a repair in the first or the last pair;
    status 0;
  - an OUTPUT that exists (also NAME.repaired in a folder): refused, its
    bytes untouched; status 3;
  - an OUTPUT where nothing can be created: in a missing folder, in a
    folder that cannot be written, on a read-only file system: status 3
    with the system's error named once, and before the search: the file
    given is of odd length, which would stop the search with 101, and no
    match line is printed;
  - a disk too full for the copy (where a small tmpfs can be mounted):
    status 3 before the search, the room and the size named; one filled
    while the search is held: status 3, nothing left on it, and the
    repair's match line printed all the same;
  - the copy keeps the file's permission bits (0600, 0750; set-user-ID
    and set-group-ID dropped) through the umask (022, 077); under Wine,
    its read-only and hidden attributes (and gets neither from a file
    without them);
  - an interrupt while the copy is written (held there): the program ends
    by it, and leaves no copy, not a part of one;
  - no repair (none gives the CRC-32; some give it but not the MD5): status
    1, nothing written; --offset naming no repair: status 1;
  - a file that already has both checksums: status 0, nothing written;
  - --devices: each device's line; where the kernel does not build (the
    test build takes one that cannot from PAIRMEND_TEST_KERNEL), the
    driver's build log under it, indented, with no control character;
  - --help and --version: status 0; a wrong option or operand count, or an
    option with no value: 64; a missing or an empty file: 101, as pairmend,
    with the hint after the diagnostic on a pipe too.

Usage: apply_test.py [--runner wine] PAIRMEND_APPLY VERSION
"""
import dataclasses
import hashlib
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import zlib

from script_checks import (EXAMPLE_OPERANDS, check, checksums, damaged, exit_status, hold,
                           signal_pending, wait_for_file)

args = sys.argv[1:]
RUNNER = []
if args[0] == "--runner":
    RUNNER, args = [args[1]], args[2:]
APPLY, VERSION = args
ENV = dict(os.environ, WINEDEBUG="-all")
# Saved searches go to a scratch folder, never the user's own. Under Wine
# they go to the prefix's local application data, which no variable moves:
# the states the cases leave there (several repairs, a copy that failed
# keep theirs) are removed at the end.
STATE_HOME = tempfile.mkdtemp()
ENV["XDG_STATE_HOME"] = STATE_HOME
if RUNNER:
    _local = subprocess.run([*RUNNER, "cmd", "/c", "echo", "%LOCALAPPDATA%"], env=ENV,
                            capture_output=True, text=True).stdout.strip()
    STATES = os.path.join(subprocess.run(["winepath", "-u", _local], env=ENV, capture_output=True,
                                         text=True).stdout.strip(), "pairmend")
else:
    STATES = os.path.join(STATE_HOME, "pairmend")


def state_names():
    return set(os.listdir(STATES)) if os.path.isdir(STATES) else set()
# Sanitized builds: the rows that load the OpenCL library are left out
# (tests/CMakeLists.txt says why).
LOADS_OPENCL = os.environ.get("PAIRMEND_TEST_NO_OPENCL_LOAD") != "1"
# What joins a folder and a name in the paths the program makes.
SEP = "\\" if RUNNER else "/"


def apply(folder, *arguments, env=ENV):
    p = subprocess.run([*RUNNER, APPLY, *arguments], cwd=folder, capture_output=True, env=env,
                       timeout=300)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


class Case:
    """A folder with one damaged file; checks that the file and the folder
    end as expected."""

    def __init__(self, root, name, data, infile):
        self.folder = os.path.join(root, name)
        os.mkdir(self.folder)
        self.path = os.path.join(self.folder, "disc.img")
        with open(self.path, "wb") as f:
            f.write(infile)
        os.utime(self.path, (1_000_000_000, 1_000_000_000))
        self.damaged = infile
        self.crc, self.md5 = checksums(data)

    def untouched(self, expected_names):
        """Whether the file is as it was and the folder, with the folders in
        it, holds disc.img and expected_names alone (paths with /)."""
        with open(self.path, "rb") as f:
            same = f.read() == self.damaged
        names = sorted(os.path.relpath(os.path.join(top, name), self.folder).replace(os.sep, "/")
                       for top, folders, files in os.walk(self.folder) for name in folders + files)
        return (same and os.stat(self.path).st_mtime == 1_000_000_000 and
                names == sorted(["disc.img", *expected_names])), names


DATA = bytes(random.Random(18).randrange(256) for _ in range(1 << 16))
BROKEN = damaged(DATA, 0x1f4, 0x00FF)
# A file whose search finds no repair (status 1), so that a run that ends
# with 3 or 64 on it stopped before the search.
ODD = BROKEN + b"\0"
CRC, MD5 = checksums(DATA)
# The repair of BROKEN, as pairmend prints it, and what follows it when the
# copy is written.
MATCH_LINE = f"0x1f4: 0x{BROKEN[0x1f4]:02x} 0x{BROKEN[0x1f5]:02x} => 0x{DATA[0x1f4]:02x} 0x{DATA[0x1f5]:02x}\n"


def wrote(name):
    return f"{MATCH_LINE}wrote '{name}', and read it back: it has both checksums\n"


class Starts(str):
    """A piece of output that must open it, not only appear in it."""


class Ends(str):
    """A piece of output that must close it."""


class Lacks(str):
    """A piece that must not appear in the output: the error's kind where
    the system's own words name it."""


@dataclasses.dataclass
class Row:
    # The check's name; {status} and {out} stand for what the run gave.
    name: str
    args: list
    status: int
    # For stdout and stderr: None, not looked at; a str, the whole of it;
    # a tuple, pieces it must hold.
    out: object = None
    err: object = None
    # disc.img, the file the case runs on, in a folder of the case's own;
    # None: no file, and the run is in the scratch folder.
    infile: bytes = BROKEN
    # Other files there before the run: name -> bytes, or None for a folder.
    before: dict = dataclasses.field(default_factory=dict)
    # The files beside disc.img after the run: name -> bytes, or None where
    # the bytes are not compared.
    left: dict = dataclasses.field(default_factory=dict)


def matches(text, expected):
    if expected is None:
        return True
    if isinstance(expected, str):
        return text == expected
    def holds(piece):
        if isinstance(piece, Starts):
            return text.startswith(piece)
        if isinstance(piece, Ends):
            return text.endswith(piece)
        if isinstance(piece, Lacks):
            return piece not in text
        return piece in text
    return all(holds(p) for p in expected)


# What a write error says: the OS's words and code once, not the kind too.
CANNOT_WRITE = (Starts("cannot write '"), "(os error ", Ends("; nothing written\n"), Lacks("): "),
                *(Lacks(f"': {kind}") for kind in ("not found", "permission denied", "other error",
                                                   "storage full")))


ROWS = [
    Row("one repair: its match line, then the copy under the default name: status {status}",
        ["disc.img", CRC, MD5], 0, out=wrote("disc.img.repaired"), err="",
        left={"disc.img.repaired": DATA}),
    *(Row(f"a repair in the file's {end}: the copy whole: status {{status}}",
          ["disc.img", CRC, MD5], 0, out=(Starts(f"0x{offset:x}: "), "wrote 'disc.img.repaired'"),
          err="", infile=damaged(DATA, offset, 0x0101), left={"disc.img.repaired": DATA})
      for end, offset in (("first pair", 0), ("last pair", len(DATA) - 2))),
    Row("-o: the copy under the name given: status {status}",
        ["-o", "fixed.img", "disc.img", CRC, MD5], 0, out=wrote("fixed.img"),
        left={"fixed.img": DATA}),
    Row("--output=FILE: status {status}",
        ["--output=fixed.img", "disc.img", CRC, MD5], 0, out=wrote("fixed.img"),
        left={"fixed.img": DATA}),
    Row("-oFILE: status {status}",
        ["-ofixed.img", "disc.img", CRC, MD5], 0, out=wrote("fixed.img"), left={"fixed.img": DATA}),
    Row("--output FILE after the operands, -- before one: status {status}",
        ["disc.img", CRC, "--output", "fixed.img", "--", MD5], 0, out=wrote("fixed.img"),
        left={"fixed.img": DATA}),
    Row("-o FOLDER: NAME.repaired in it: status {status}",
        ["-o", "out", "disc.img", CRC, MD5], 0, out=wrote(f"out{SEP}disc.img.repaired"),
        before={"out": None}, left={"out": None, "out/disc.img.repaired": DATA}),
    Row("--output=FOLDER/: NAME.repaired in it, infile's folder left out: status {status}",
        ["--output=out/", "./disc.img", CRC, MD5], 0, out=wrote("out/disc.img.repaired"),
        before={"out": None}, left={"out": None, "out/disc.img.repaired": DATA}),
    Row("-o FOLDER holding NAME.repaired: refused at once, kept: status {status}",
        ["-o", "out", "disc.img", CRC, MD5], 3, out="",
        err=f"cannot write 'out{SEP}disc.img.repaired': a file of that name exists, and is never "
            "replaced; choose another with -o\n",
        before={"out": None, "out/disc.img.repaired": b"keep me"},
        left={"out": None, "out/disc.img.repaired": b"keep me"}),
    Row("an existing OUTPUT is refused and kept: status {status}",
        ["-o", "fixed.img", "disc.img", CRC, MD5], 3, out="", err=("exists",),
        before={"fixed.img": b"keep me"}, left={"fixed.img": b"keep me"}),
    Row("OUTPUT naming infile itself: refused: status {status}",
        ["-o", "disc.img", "disc.img", CRC, MD5], 3),
    Row("an OUTPUT in a missing folder: status {status} before the search, nothing left",
        ["-o", "missing-folder/x.img", "disc.img", CRC, MD5], 3, out="",
        err=(Starts("cannot write 'missing-folder/x.img': "), *CANNOT_WRITE), infile=ODD),
    Row("no correction gives the CRC-32: status {status}",
        ["disc.img", f"{zlib.crc32(DATA) ^ 0x80000001:08x}", MD5], 1, out="", err=("no repair found",)),
    Row("--damage pair: corrections give the CRC-32, none the MD5: status {status}, both causes named",
        ["--damage", "pair", "disc.img", CRC, "0" * 32], 1,
        err=("no single aligned pair", "more than one pair", "not the intact file's")),
    # 64 KiB: every wider shape costs well under a second anywhere, so the
    # search widens to 4 bytes.
    Row("corrections give the CRC-32, none the MD5: status {status}, widened to 4 bytes, named",
        ["disc.img", CRC, "0" * 32], 1,
        err=("no single correction of up to 4 bytes", "the damage is wider", "not the intact file's")),
    Row("the damaged file's own MD5 given: status {status}, said so",
        ["disc.img", CRC, hashlib.md5(BROKEN).hexdigest()], 1, out="",
        err=("the MD5 given is that of", "as it is now, damaged")),
    Row("--offset naming no repair: status {status}, the repairs listed",
        ["--offset", "0x10", "disc.img", CRC, MD5], 1, out=("0x1f4:",), err=("no repair at offset 0x10",)),
    Row("--offset naming the repair: written: status {status}",
        ["--offset", "0x1F4", "disc.img", CRC, MD5], 0, left={"disc.img.repaired": None}),
    Row("--offset=N naming the repair: written: status {status}",
        ["--offset=1f4", "disc.img", CRC, MD5], 0, out=wrote("disc.img.repaired"),
        left={"disc.img.repaired": DATA}),
    Row("a file that already has both checksums: status {status}, nothing written",
        ["disc.img", CRC, MD5], 0, out=("already has both checksums",), infile=DATA),
    Row("--help: status {status}", ["--help"], 0,
        out=(Starts("usage: pairmend-apply"), "Exit status"), infile=None),
    Row("--version: {out!r}", ["--version"], 0, out=f"pairmend-apply {VERSION}\n", infile=None),
    *(Row(f"{' '.join(wrong)}: status {{status}}", wrong, 64, out="", infile=None)
      for wrong in (["-x", "a", "b", "c"], ["a", "b"], ["--offset", "zz", "a", "b", "c"], ["-o"],
                    ["--offset=zz", "a", "b", "c"], ["--output=x"])),
    *(Row(f"{' '.join(wrong)}: status {{status}}, {option} needs a value", wrong, 64, out="",
          err=(Starts(f"pairmend-apply: {option} needs a value\n"), "usage:"), infile=None)
      for option, wrong in (("--output", ["a", "b", "c", "--output"]),
                            ("--offset", ["a", "b", "c", "--offset"]),
                            ("--output", ["--output=", "a", "b", "c"]))),
    Row("--device cpu: the processor alone, the same copy: status {status}",
        ["--device", "cpu", "disc.img", CRC, MD5], 0, out=wrote("disc.img.repaired"),
        left={"disc.img.repaired": DATA}),
    *([Row("--device=all: the processor and every GPU there is, the same copy: status {status}",
           ["--device=all", "disc.img", CRC, MD5], 0, out=wrote("disc.img.repaired"),
           left={"disc.img.repaired": DATA}),
       Row("--device 99: no such device, before any work: status {status}",
           ["--device", "99", "disc.img", CRC, MD5], 64, out="",
           err=(Starts("pairmend-apply: there is no device 99 ("), "see --devices"), infile=ODD),
       Row("--devices: the processor's lanes first, then each device: status {status}",
           ["--devices"], 0, out=(Starts("cpu: "), " lanes on ", "B/s\n"), err="", infile=None)]
      if LOADS_OPENCL else []),
    *(Row(f"--device {value}: status {{status}}, the values named", ["--device", value, "a", "b", "c"],
          64, out="", err="pairmend-apply: --device takes cpu, all, or a device's number from --devices\n",
          infile=None)
      for value in ("0", "gpu", "-1", "1x", "")),
    Row("--devices with operands: status {status}", ["--devices", "a", "b", "c"], 64, out="",
        infile=None),
    Row("a missing file: status {status}, as pairmend, its hint on a pipe too",
        ["missing.img", *EXAMPLE_OPERANDS], 101,
        err=(Starts("\nthread 'main' ("), "cannot read",
             Ends("\nhint: no file has this path; check its spelling and the folder it starts "
                  "from:\n      'missing.img'\n")), infile=None),
    Row("an empty file: status {status}, as pairmend, its hint on a pipe too",
        ["disc.img", CRC, MD5], 101, out="",
        err=(Starts("\nthread 'main' ("), "\nassertion failed: !infile.is_empty()\n",
             Ends("\nhint: the file is empty: nothing of it is left to mend; get the file again\n")),
        infile=b""),
]


def repair_lines(damaged_file, intact):
    """The match lines of every correction of damaged_file, an aligned pair
    or the last byte of an odd length alone, that gives it intact's CRC-32
    and MD5, tried one by one."""
    crc, md5 = zlib.crc32(intact), hashlib.md5(intact).digest()
    lines = []
    data = bytearray(damaged_file)
    for o in range(0, len(data), 2):
        alone = o + 1 == len(data)
        for pattern in range(1, 0x100 if alone else 0x10000):
            data[o] ^= pattern & 0xFF
            if not alone:
                data[o + 1] ^= pattern >> 8
            if zlib.crc32(data) == crc and hashlib.md5(data).digest() == md5:
                lines.append(repair_line(damaged_file, data, o, alone))
            data[o] ^= pattern & 0xFF
            if not alone:
                data[o + 1] ^= pattern >> 8
    return lines


def repair_line(damaged_file, intact, o, alone):
    if alone:
        return f"0x{o:x}: 0x{damaged_file[o]:02x} => 0x{intact[o]:02x}\n"
    return (f"0x{o:x}: 0x{damaged_file[o]:02x} 0x{damaged_file[o + 1]:02x} => "
            f"0x{intact[o]:02x} 0x{intact[o + 1]:02x}\n")


def odd_length_rows():
    """Files of odd length damaged in their last byte and in their last
    pair: the one repair, as brute force finds it on the tiny ones."""
    rows = []
    for length in (1, 3, 4095, 4097, (1 << 16) + 1):
        intact = bytes(random.Random(length).randrange(256) for _ in range(length))
        shapes = [("the last byte", length - 1, 0x5A)]
        if length >= 3:
            shapes.append(("the last pair", length - 3, 0x0101))
        for where, offset, pattern in shapes:
            broken = damaged(intact, offset, pattern) if pattern > 0xFF else (
                intact[:offset] + bytes([intact[offset] ^ pattern]) + intact[offset + 1:])
            alone = offset + 1 == length
            line = (repair_lines(broken, intact) if length <= 3 else
                    [repair_line(broken, intact, offset, alone)])
            crc, md5 = checksums(intact)
            rows.append(Row(f"{length} bytes, odd, damaged in {where}: repaired: status {{status}}",
                            ["disc.img", crc, md5], 0,
                            out="".join(line) + "wrote 'disc.img.repaired', and read it back: it has both checksums\n",
                            err="", infile=broken, left={"disc.img.repaired": intact}))
    return rows


ROWS += odd_length_rows()


def burst(data, offset, changes):
    """data with the bytes from offset on XORed with `changes`."""
    out = bytearray(data)
    for i, x in enumerate(changes):
        out[offset + i] ^= x
    return bytes(out)


def span_line(broken, intact, offset, width):
    old = " ".join(f"0x{b:02x}" for b in broken[offset:offset + width])
    new = " ".join(f"0x{b:02x}" for b in intact[offset:offset + width])
    return f"0x{offset:x}: {old} => {new}\n"


def shape_rows():
    """Damage wider than an aligned pair: found without an option where the
    file is small (every wider shape of a 64 KiB file costs well under a
    second anywhere), or with --damage, and printed as its span; a repair
    within an aligned pair as pairmend prints it."""
    small = DATA[:4096]
    small_crc, small_md5 = checksums(small)
    written = "wrote 'disc.img.repaired', and read it back: it has both checksums\n"
    cases = [
        ("bytes 5 and 6, no option: found by widening to adjacent bytes", [],
         DATA, burst(DATA, 5, [0x11, 0x22]), 5, 2),
        ("a 3-byte burst at an odd offset, no option: widened to 3 bytes", [],
         DATA, burst(DATA, 0x1001, [0x01, 0x00, 0x80]), 0x1001, 3),
        ("--damage 3: a 3-byte burst", ["--damage", "3"],
         DATA, burst(DATA, 0x2a3, [0xFF, 0x10, 0x01]), 0x2a3, 3),
        ("--damage=4: a wrong 32-bit word at an odd offset", ["--damage=4"],
         small, burst(small, 0x7d1, [0x55, 0x66, 0x77, 0x88]), 0x7d1, 4),
        ("--damage 4: the last 4 bytes", ["--damage", "4"],
         small, burst(small, 4092, [1, 2, 3, 4]), 4092, 4),
        ("--damage adjacent: an odd byte alone prints from its pair's even offset",
         ["--damage", "adjacent"], small, burst(small, 0x201, [0x40]), 0x200, 2),
    ]
    rows = []
    for why, options, intact, broken, offset, width in cases:
        crc, md5 = checksums(intact)
        rows.append(Row(f"{why}: status {{status}}", [*options, "disc.img", crc, md5], 0,
                        out=span_line(broken, intact, offset, width) + written, err="",
                        infile=broken, left={"disc.img.repaired": intact}))
    odd_pair = burst(DATA, 5, [0x11, 0x22])
    rows += [
        Row("--damage pair on bytes 5 and 6: no repair, in pairmend's words: status {status}",
            ["--damage", "pair", "disc.img", CRC, MD5], 1, out="",
            err=("no single aligned pair", "more than one pair"), infile=odd_pair),
        Row("--offset names a span's repair by its printed offset: status {status}",
            ["--damage", "adjacent", "--offset", "0x5", "disc.img", CRC, MD5], 0,
            out=span_line(odd_pair, DATA, 5, 2) + written, infile=odd_pair,
            left={"disc.img.repaired": DATA}),
        Row("--offset at the pair's even offset, not the span's: status {status}",
            ["--damage", "adjacent", "--offset", "0x4", "disc.img", CRC, MD5], 1,
            err=("no repair at offset 0x4",), infile=odd_pair),
        Row("--damage 5: status {status}, its values named",
            ["--damage", "5", "disc.img", CRC, MD5], 64,
            out="", err="pairmend-apply: --damage takes pair, adjacent, 3 or 4\n"),
        Row("--damage without a value: status {status}",
            ["disc.img", CRC, MD5, "--damage"], 64, out="",
            err=(Starts("pairmend-apply: --damage needs a value\n"),)),
    ]
    return rows


ROWS += shape_rows()


def run_row(root, number, row):
    if row.infile is None:
        status, out, err = apply(root, *row.args)
        ok, names = True, None
    else:
        c = Case(root, f"row-{number}", DATA, row.infile)
        for name, content in row.before.items():
            if content is None:
                os.mkdir(os.path.join(c.folder, name))
                continue
            with open(os.path.join(c.folder, name), "wb") as f:
                f.write(content)
        status, out, err = apply(c.folder, *row.args)
        ok, names = c.untouched(list(row.left))
        for name, expected in row.left.items():
            if expected is not None and ok:
                with open(os.path.join(c.folder, name), "rb") as f:
                    ok = f.read() == expected
    check(status == row.status and matches(out, row.out) and matches(err, row.err) and ok,
          row.name.format(status=status, out=out), f"{out}{err}{names or ''}")


# The cases no row can hold: another user, a signal, a mount, permission
# bits. They run the program on Linux itself, not under Wine; the Windows
# attributes are the one case run only under Wine.

def a_folder_that_cannot_be_written(root):
    # Root may write anywhere, so as root the program runs as nobody. The
    # file is of odd length: the refusal comes before the search.
    c = Case(root, "read-only", DATA, ODD)
    locked = os.path.join(root, "locked")
    os.mkdir(locked)
    os.chmod(locked, 0o555)
    os.chmod(root, 0o755)
    os.chmod(c.folder, 0o755)
    as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.getuid() == 0 else []
    p = subprocess.run([*as_nobody, APPLY, "-o", os.path.join(locked, "x.img"), "disc.img", c.crc, c.md5],
                       cwd=c.folder, capture_output=True, text=True)
    ok, names = c.untouched([])
    expected = f"cannot write '{locked}/x.img': Permission denied (os error 13); nothing written\n"
    check(p.returncode == 3 and ok and os.listdir(locked) == [] and p.stdout == "" and
          p.stderr == expected,
          f"a folder that cannot be written: status {p.returncode} before the search, nothing left",
          p.stdout + p.stderr)


def mounted_tmpfs(root, name, options):
    """A small tmpfs at root/name, or None where none can be mounted."""
    point = os.path.join(root, name)
    os.mkdir(point)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", point],
                      capture_output=True).returncode != 0:
        print(f"skip  {name}: no tmpfs can be mounted here")
        return None
    return point


def a_read_only_file_system(root):
    point = mounted_tmpfs(root, "read-only-fs", "ro,size=64k")
    if point is None:
        return
    try:
        c = Case(root, "ro-fs", DATA, ODD)
        status, out, err = apply(c.folder, "-o", os.path.join(point, "x.img"), "disc.img", c.crc, c.md5)
        ok, names = c.untouched([])
        expected = f"cannot write '{point}/x.img': Read-only file system (os error 30); nothing written\n"
        check(status == 3 and out == "" and err == expected and ok,
              f"a read-only file system: status {status} before the search", f"{out}{err}{names}")
    finally:
        subprocess.run(["umount", point])


def a_full_disk(root):
    # 16 KiB free for a copy of 64 KiB: known from the file system before
    # the search, which on this file of odd length would end with 1.
    point = mounted_tmpfs(root, "full", "size=16k")
    if point is None:
        return
    try:
        c = Case(root, "disk", DATA, ODD)
        room = os.statvfs(point)
        status, out, err = apply(c.folder, "-o", os.path.join(point, "x.img"), "disc.img", c.crc, c.md5)
        expected = (f"cannot write '{point}/x.img': '{point}' has 16.4 kB free, and the copy takes "
                    f"65.5 kB; nothing written\n")
        check(room.f_bavail * room.f_frsize == 16384 and status == 3 and os.listdir(point) == [] and
              out == "" and err == expected,
              f"a disk too full for the copy: status {status} before the search, the room and the "
              f"size named", f"{out}{err}{os.listdir(point)}")
    finally:
        subprocess.run(["umount", point])


def fill(folder):
    """Fills the file system of `folder` with one file, up to its last byte."""
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass


def a_disk_filled_during_the_search(root):
    # Room for the copy when the run starts, none left once it is held at
    # its sweep: the reservation before any byte is written finds it.
    point = mounted_tmpfs(root, "filled-fs", "size=128k")
    if point is None:
        return
    try:
        c = Case(root, "filled", DATA, BROKEN)
        marker = os.path.join(root, "filled.held")
        proc = subprocess.Popen([APPLY, "-o", os.path.join(point, "x.img"), "disc.img", c.crc, c.md5],
                                cwd=c.folder, env=dict(ENV, PAIRMEND_TEST_HOLD=hold("sweep", 1, marker)),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        held = wait_for_file(marker, proc)
        fill(point)
        os.remove(marker)
        out, err = proc.communicate(timeout=300)
        expected = f"cannot write '{point}/x.img': No space left on device (os error 28); nothing written\n"
        check(held and proc.returncode == 3 and os.listdir(point) == ["filler"] and out == MATCH_LINE and
              err == expected,
              f"a disk filled during the search: status {proc.returncode}, nothing left on it, the "
              f"repair printed to apply by hand", f"{out}{err}{os.listdir(point)}")
    finally:
        subprocess.run(["umount", point])


def permissions_kept(root):
    # Created with the original's bits through the umask, as any new file:
    # mode & ~umask; set-user-ID and set-group-ID are not kept.
    for mode, umask in ((0o600, 0o022), (0o600, 0o077), (0o750, 0o022), (0o750, 0o077),
                        (0o6755, 0o022)):
        c = Case(root, f"mode-{mode:o}-{umask:03o}", DATA, BROKEN)
        os.chmod(c.path, mode)
        p = subprocess.run([APPLY, "disc.img", c.crc, c.md5], cwd=c.folder, capture_output=True,
                           text=True, preexec_fn=lambda: os.umask(umask))
        copy = os.path.join(c.folder, "disc.img.repaired")
        got = stat.S_IMODE(os.stat(copy).st_mode) if os.path.exists(copy) else None
        want = mode & 0o777 & ~umask
        check(p.returncode == 0 and got == want,
              f"a {mode:04o} file under umask {umask:03o}: the copy is {got and format(got, '04o')}, "
              f"{want:04o} expected", p.stdout + p.stderr)


def an_interrupt_while_writing(root):
    # Held while the copy is written, three pieces of four yet to come: the
    # program ends by the interrupt, and leaves no copy, not a part of one,
    # and no temporary file.
    big = random.Random(58).randbytes(16 << 20)
    c = Case(root, "interrupt", big, damaged(big, (10 << 20) + 2, 0x0101))
    marker = os.path.join(root, "interrupt.held")
    env = dict(ENV, PAIRMEND_TEST_HOLD=hold("copy", 4 << 20, marker))
    proc = subprocess.Popen([APPLY, "disc.img", c.crc, c.md5], cwd=c.folder, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    held = wait_for_file(marker, proc)
    writing = [n for n in os.listdir(c.folder) if n != "disc.img"]
    # The write heeds an interrupt between pieces: let go once the signal
    # has been taken (no longer pending), it must stop before the next.
    proc.send_signal(signal.SIGINT)
    while signal_pending(proc.pid, signal.SIGINT):
        time.sleep(0.01)
    os.remove(marker)
    out, err = proc.communicate(timeout=300)
    ok, names = c.untouched([])
    check(held and len(writing) == 1 and out.startswith(b"0xa00002: ") and
          proc.returncode == -signal.SIGINT and ok,
          f"an interrupt while writing: status {proc.returncode}, no copy and nothing else left",
          f"{writing} {out[:200]!r} {err[-300:]!r} {names}")


def the_readme_example(root):
    # As README.md shows it under "Applying a repair", from the source
    # tree, with its -o path moved into the scratch folder.
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        section = f.read().split("## Applying a repair\n", 1)[1]
    block = section.split("```\n", 2)[1].splitlines()
    command, shown = block[0].removeprefix("$ ").split(), block[1:]
    at = command.index("-o") + 1
    shown_output, output = command[at], os.path.join(root, "manifest.txt")
    command[at] = output
    p = subprocess.run([APPLY, *command[1:]], cwd=source, capture_output=True, text=True)
    printed = p.stdout.replace(output, shown_output).splitlines()
    check(command[0] == "pairmend-apply" and not shown_output.startswith(("examples", "./")) and
          p.returncode == 0 and printed == shown and p.stderr == "",
          "the README's example writes outside the source tree and prints what it shows",
          f"{block}\n{p.stdout}{p.stderr}")


def each_listed_device(root):
    # Every line after the processor's names a device, with its self-test
    # passed and a rate, or what is wrong with it; a device that passed
    # repairs the file as the processor does.
    status, out, err = apply(root, "--devices")
    lines = out.splitlines()
    check(status == 0 and err == "" and lines and re.fullmatch(r"cpu: \S+ lanes on \d+ cores?: .*B/s", lines[0]),
          "--devices: the processor's line", out + err)
    failed = False
    for line in lines[1:]:
        if line == "no OpenCL device found":
            continue
        if line.startswith("    ") and failed:
            continue  # a line of the build log of a kernel that did not build
        m = re.fullmatch(r"(\d+): .* \((?:.*), (processor|GPU or accelerator)\): (.*)", line)
        check(m is not None, f"--devices: {line!r} names a device, its kind and its state", out)
        failed = m is not None and m.group(3).startswith("the kernel did not build")
        if not m or not m.group(3).startswith("self-test passed, "):
            continue
        c = Case(root, f"device-{m.group(1)}", DATA, BROKEN)
        status, got, err = apply(c.folder, "--device", m.group(1), "disc.img", CRC, MD5)
        ok, names = c.untouched(["disc.img.repaired"])
        if ok:
            with open(os.path.join(c.folder, "disc.img.repaired"), "rb") as f:
                ok = f.read() == DATA
        check(status == 0 and got == wrote("disc.img.repaired") and ok,
              f"--device {m.group(1)}: the same repair and copy", f"{got}{err}{names}")


def a_kernel_that_does_not_build(root):
    # The test build takes PAIRMEND_TEST_KERNEL in place of the device
    # kernel: each device's line says that it did not build, and the
    # driver's log follows it, indented, naming the identifier that no
    # declaration backs, with no control character but the line ends.
    source = "__kernel void md5_lanes(__global uint* p) { p[0] = planted_fault; }\n"
    status, out, err = apply(root, "--devices", env=dict(ENV, PAIRMEND_TEST_KERNEL=source))
    lines = out.splitlines()
    devices = [n for n, line in enumerate(lines) if re.match(r"\d+: ", line)]
    if not devices and os.environ.get("PAIRMEND_TEST_OPENCL") != "processor":
        check(status == 0 and lines[1:] == ["no OpenCL device found"],
              "--devices with a kernel that does not build, and no device to build it", out + err)
        return
    ok = status == 0 and bool(devices) and not re.search(r"[\x00-\x09\x0b-\x1f\x7f]", out)
    for at, end in zip(devices, devices[1:] + [len(lines)]):
        log = lines[at + 1:end]
        ok = ok and lines[at].endswith("): the kernel did not build (error -11)") and bool(log) and \
            all(line.startswith("    ") for line in log) and "planted_fault" in "\n".join(log)
    check(ok, "--devices with a kernel that does not build: each device's line, then its build "
          "log", out + err)


LINUX_ONLY = [each_listed_device, a_kernel_that_does_not_build, the_readme_example, a_folder_that_cannot_be_written, a_read_only_file_system, an_interrupt_while_writing,
              a_full_disk, a_disk_filled_during_the_search, permissions_kept]


def attributes(folder, name):
    """The file's attribute letters as Windows's attrib shows them."""
    line = subprocess.run([*RUNNER, "cmd", "/c", "attrib", name], cwd=folder, env=ENV,
                          capture_output=True, text=True).stdout
    found = re.match(r"\s*([A-Z ]*?)\s+[A-Za-z]:\\", line)
    return set(found.group(1).replace(" ", "")) if found else None


def windows_attributes_kept(root):
    # Wine keeps read-only as the file's write bits and hidden in an
    # extended attribute; its attrib applies only the first of several
    # flags, so they are set one at a time.
    for flags in ([], ["+h", "+r"]):
        c = Case(root, "attributes" + "".join(flags), DATA, BROKEN)
        for flag in flags:
            subprocess.run([*RUNNER, "cmd", "/c", "attrib", flag, "disc.img"], cwd=c.folder, env=ENV,
                           capture_output=True)
        before = attributes(c.folder, "disc.img")
        status, out, err = apply(c.folder, "disc.img", CRC, MD5)
        after = attributes(c.folder, "disc.img.repaired")
        wanted = {"R", "H"} if flags else set()
        check(status == 0 and before is not None and before & {"R", "H"} == wanted and
              after is not None and after & {"R", "H"} == wanted,
              f"attributes {' '.join(flags) or 'none'}: the copy's read-only and hidden are the "
              f"file's: status {status}", f"{out}{err}{before} {after}")


# Under Wine, the Windows side of what a copy keeps.
WINE_ONLY = [windows_attributes_kept, each_listed_device, a_kernel_that_does_not_build]


def main():
    states_before = state_names()
    root = tempfile.mkdtemp()
    for number, row in enumerate(ROWS):
        run_row(root, number, row)
    for case in WINE_ONLY if RUNNER else LINUX_ONLY:
        if case in (each_listed_device, a_kernel_that_does_not_build) and not LOADS_OPENCL:
            continue
        case(root)
    shutil.rmtree(root)
    for name in state_names() - states_before:
        os.remove(os.path.join(STATES, name))
    shutil.rmtree(STATE_HOME)
    return exit_status()


if __name__ == "__main__":
    sys.exit(main())
