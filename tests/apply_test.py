#!/usr/bin/env python3
"""pairmend-apply, end to end, on Linux or (with --runner wine) its .exe
under Wine. In every case the damaged file's bytes and modification time
stay as they were, and its folder holds no file the case did not expect
(no temporary file left behind):

  - one repair: the copy, under the default name and under -o, has the
    intact file's bytes; status 0;
  - an OUTPUT that exists: refused, its bytes untouched; status 3;
  - an OUTPUT where nothing can be created, in a folder that cannot be
    written, and (where a small tmpfs can be mounted) on a full disk:
    status 3, nothing left;
  - an interrupt while the copy is written: the program ends by it, and
    the copy is absent or whole, never a part;
  - no repair (none gives the CRC-32; some give it but not the MD5): status
    1, nothing written; --offset naming no repair: status 1;
  - a file that already has both checksums: status 0, nothing written;
  - --help and --version: status 0; a wrong option or operand count: 64;
    a missing file: 101, as pairmend.

Usage: apply_test.py [--runner wine] PAIRMEND_APPLY VERSION
"""
import dataclasses
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import zlib

from script_checks import EXAMPLE_OPERANDS, check, damaged, exit_status

args = sys.argv[1:]
RUNNER = []
if args[0] == "--runner":
    RUNNER, args = [args[1]], args[2:]
APPLY, VERSION = args
ENV = dict(os.environ, WINEDEBUG="-all")


def apply(folder, *arguments):
    p = subprocess.run([*RUNNER, APPLY, *arguments], cwd=folder, capture_output=True, env=ENV,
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
        self.crc, self.md5 = f"{zlib.crc32(data):08x}", hashlib.md5(data).hexdigest()

    def untouched(self, expected_names):
        with open(self.path, "rb") as f:
            same = f.read() == self.damaged
        names = sorted(os.listdir(self.folder))
        return (same and os.stat(self.path).st_mtime == 1_000_000_000 and
                names == sorted(["disc.img", *expected_names])), names


DATA = bytes(random.Random(18).randrange(256) for _ in range(1 << 16))
BROKEN = damaged(DATA, 0x1f4, 0x00FF)
CRC, MD5 = f"{zlib.crc32(DATA):08x}", hashlib.md5(DATA).hexdigest()


class Starts(str):
    """A piece of output that must open it, not only appear in it."""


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
    before: dict = dataclasses.field(default_factory=dict)  # other files there before the run
    # The files beside disc.img after the run: name -> bytes, or None where
    # the bytes are not compared.
    left: dict = dataclasses.field(default_factory=dict)


def matches(text, expected):
    if expected is None:
        return True
    if isinstance(expected, str):
        return text == expected
    return all(text.startswith(p) if isinstance(p, Starts) else p in text for p in expected)


ROWS = [
    Row("one repair: the copy under the default name: status {status}",
        ["disc.img", CRC, MD5], 0, out=("0x1f4:",), left={"disc.img.repaired": DATA}),
    Row("-o: the copy under the name given: status {status}",
        ["-o", "fixed.img", "disc.img", CRC, MD5], 0, left={"fixed.img": DATA}),
    Row("an existing OUTPUT is refused and kept: status {status}",
        ["-o", "fixed.img", "disc.img", CRC, MD5], 3, err=("exists",),
        before={"fixed.img": b"keep me"}, left={"fixed.img": b"keep me"}),
    Row("OUTPUT naming infile itself: refused: status {status}",
        ["-o", "disc.img", "disc.img", CRC, MD5], 3),
    Row("an OUTPUT that cannot be created: status {status}, nothing left",
        ["-o", os.path.join("missing-folder", "x.img"), "disc.img", CRC, MD5], 3, err=("cannot write",)),
    Row("no correction gives the CRC-32: status {status}",
        ["disc.img", f"{zlib.crc32(DATA) ^ 0x80000001:08x}", MD5], 1, out="", err=("no repair found",)),
    Row("corrections give the CRC-32, none the MD5: status {status}, both causes named",
        ["disc.img", CRC, "0" * 32], 1,
        err=("no single aligned pair", "more than one pair", "not the intact file's")),
    Row("the damaged file's own MD5 given: status {status}, said so",
        ["disc.img", CRC, hashlib.md5(BROKEN).hexdigest()], 1, out="",
        err=("the MD5 given is that of", "as it is now, damaged")),
    Row("--offset naming no repair: status {status}, the repairs listed",
        ["--offset", "0x10", "disc.img", CRC, MD5], 1, out=("0x1f4:",), err=("no repair at offset 0x10",)),
    Row("--offset naming the repair: written: status {status}",
        ["--offset", "0x1F4", "disc.img", CRC, MD5], 0, left={"disc.img.repaired": None}),
    Row("a file that already has both checksums: status {status}, nothing written",
        ["disc.img", CRC, MD5], 0, out=("already has both checksums",), infile=DATA),
    Row("--help: status {status}", ["--help"], 0,
        out=(Starts("usage: pairmend-apply"), "Exit status"), infile=None),
    Row("--version: {out!r}", ["--version"], 0, out=f"pairmend-apply {VERSION}\n", infile=None),
    *(Row(f"{' '.join(wrong)}: status {{status}}", wrong, 64, out="", infile=None)
      for wrong in (["-x", "a", "b", "c"], ["a", "b"], ["--offset", "zz", "a", "b", "c"], ["-o"])),
    Row("a missing file: status {status}, as pairmend",
        ["missing.img", *EXAMPLE_OPERANDS], 101, err=("cannot read",), infile=None),
]


def run_row(root, number, row):
    if row.infile is None:
        status, out, err = apply(root, *row.args)
        ok, names = True, None
    else:
        c = Case(root, f"row-{number}", DATA, row.infile)
        for name, content in row.before.items():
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


# The cases no row can hold: another user, a signal, a mount. They run the
# program on Linux itself, not under Wine.

def a_folder_that_cannot_be_written(root):
    # Root may write anywhere, so as root the program runs as nobody.
    c = Case(root, "read-only", DATA, BROKEN)
    locked = os.path.join(root, "locked")
    os.mkdir(locked)
    os.chmod(locked, 0o555)
    os.chmod(root, 0o755)
    os.chmod(c.folder, 0o755)
    as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.getuid() == 0 else []
    p = subprocess.run([*as_nobody, APPLY, "-o", os.path.join(locked, "x.img"), "disc.img", c.crc, c.md5],
                       cwd=c.folder, capture_output=True, text=True)
    ok, names = c.untouched([])
    check(p.returncode == 3 and ok and os.listdir(locked) == [] and "permission denied" in p.stderr,
          f"a folder that cannot be written: status {p.returncode}, nothing left", p.stderr)


def an_interrupt_while_writing(root):
    # The copy is 64 MiB, flushed to the disk: the program ends by the
    # interrupt, and leaves either no copy or the whole of it, never a
    # part, and no temporary file.
    big = os.urandom(64 << 20)
    c = Case(root, "interrupt", big, damaged(big, (40 << 20) + 2, 0x0101))
    proc = subprocess.Popen([APPLY, "disc.img", c.crc, c.md5], cwd=c.folder,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    interrupted = False
    while proc.poll() is None and not interrupted:
        if any(name.endswith(".tmp") for name in os.listdir(c.folder)):
            proc.send_signal(signal.SIGINT)
            interrupted = True
    proc.wait()
    copy_path = os.path.join(c.folder, "disc.img.repaired")
    whole = True
    if os.path.exists(copy_path):
        with open(copy_path, "rb") as f:
            whole = f.read() == big
    left = [n for n in os.listdir(c.folder) if n not in ("disc.img", "disc.img.repaired")]
    ok, names = c.untouched(["disc.img.repaired"] if os.path.exists(copy_path) else [])
    check(interrupted and proc.returncode == -signal.SIGINT and whole and left == [] and ok,
          f"an interrupt while writing: status {proc.returncode}, copy whole or absent, "
          f"nothing else left ({'whole copy' if os.path.exists(copy_path) else 'no copy'})", str(names))


def a_full_disk(root):
    small = os.path.join(root, "full")
    os.mkdir(small)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", small],
                             capture_output=True).returncode == 0
    if not mounted:
        print("skip  a full disk: no tmpfs can be mounted here")
        return
    try:
        c = Case(root, "disk", DATA, BROKEN)
        status, out, err = apply(c.folder, "-o", os.path.join(small, "x.img"), "disc.img", c.crc, c.md5)
        check(status == 3 and os.listdir(small) == [] and "storage full" in err,
              f"a full disk: status {status}, nothing left on it", f"{err}{os.listdir(small)}")
    finally:
        subprocess.run(["umount", small])


LINUX_ONLY = [a_folder_that_cannot_be_written, an_interrupt_while_writing, a_full_disk]


def main():
    root = tempfile.mkdtemp()
    for number, row in enumerate(ROWS):
        run_row(root, number, row)
    if not RUNNER:
        for case in LINUX_ONLY:
            case(root)
    shutil.rmtree(root)
    return exit_status()


if __name__ == "__main__":
    sys.exit(main())
