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

    def __init__(self, root, name, data, damaged):
        self.folder = os.path.join(root, name)
        os.mkdir(self.folder)
        self.path = os.path.join(self.folder, "disc.img")
        with open(self.path, "wb") as f:
            f.write(damaged)
        os.utime(self.path, (1_000_000_000, 1_000_000_000))
        self.damaged = damaged
        self.crc, self.md5 = f"{zlib.crc32(data):08x}", hashlib.md5(data).hexdigest()

    def untouched(self, expected_names):
        with open(self.path, "rb") as f:
            same = f.read() == self.damaged
        names = sorted(os.listdir(self.folder))
        return (same and os.stat(self.path).st_mtime == 1_000_000_000 and
                names == sorted(["disc.img", *expected_names])), names


def main():
    root = tempfile.mkdtemp()
    rng = random.Random(18)
    data = bytes(rng.randrange(256) for _ in range(1 << 16))
    broken = damaged(data, 0x1f4, 0x00FF)

    c = Case(root, "default", data, broken)
    status, out, err = apply(c.folder, "disc.img", c.crc, c.md5)
    with open(os.path.join(c.folder, "disc.img.repaired"), "rb") as f:
        copy = f.read()
    ok, names = c.untouched(["disc.img.repaired"])
    check(status == 0 and copy == data and ok and "0x1f4:" in out,
          f"one repair: the copy under the default name: status {status}", f"{out}{err}{names}")

    c = Case(root, "output", data, broken)
    status, out, err = apply(c.folder, "-o", "fixed.img", "disc.img", c.crc, c.md5)
    with open(os.path.join(c.folder, "fixed.img"), "rb") as f:
        copy = f.read()
    ok, names = c.untouched(["fixed.img"])
    check(status == 0 and copy == data and ok, f"-o: the copy under the name given: status {status}",
          f"{out}{err}{names}")

    c = Case(root, "exists", data, broken)
    with open(os.path.join(c.folder, "fixed.img"), "wb") as f:
        f.write(b"keep me")
    status, out, err = apply(c.folder, "-o", "fixed.img", "disc.img", c.crc, c.md5)
    with open(os.path.join(c.folder, "fixed.img"), "rb") as f:
        kept = f.read()
    ok, names = c.untouched(["fixed.img"])
    check(status == 3 and kept == b"keep me" and ok and "exists" in err,
          f"an existing OUTPUT is refused and kept: status {status}", f"{out}{err}{names}")
    status, out, err = apply(c.folder, "-o", "disc.img", "disc.img", c.crc, c.md5)
    ok, names = c.untouched(["fixed.img"])
    check(status == 3 and ok, f"OUTPUT naming infile itself: refused: status {status}", err)

    c = Case(root, "nowhere", data, broken)
    status, out, err = apply(c.folder, "-o", os.path.join("missing-folder", "x.img"), "disc.img",
                             c.crc, c.md5)
    ok, names = c.untouched([])
    check(status == 3 and ok and "cannot write" in err,
          f"an OUTPUT that cannot be created: status {status}, nothing left", f"{err}{names}")

    if not RUNNER:
        # A folder the program may not write in. Root may write anywhere,
        # so as root the program runs as nobody.
        c = Case(root, "read-only", data, broken)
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

        # An interrupt while the copy is written (64 MiB, flushed to the
        # disk): the program ends by it, and leaves either no copy or the
        # whole of it, never a part, and no temporary file.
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
        del big

        small = os.path.join(root, "full")
        os.mkdir(small)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", small],
                                 capture_output=True).returncode == 0
        if mounted:
            try:
                c = Case(root, "disk", data, broken)
                status, out, err = apply(c.folder, "-o", os.path.join(small, "x.img"), "disc.img",
                                         c.crc, c.md5)
                check(status == 3 and os.listdir(small) == [] and "storage full" in err,
                      f"a full disk: status {status}, nothing left on it", f"{err}{os.listdir(small)}")
            finally:
                subprocess.run(["umount", small])
        else:
            print("skip  a full disk: no tmpfs can be mounted here")

    c = Case(root, "no-crc", data, broken)
    status, out, err = apply(c.folder, "disc.img", f"{zlib.crc32(data) ^ 0x80000001:08x}", c.md5)
    ok, names = c.untouched([])
    check(status == 1 and ok and "no repair found" in err and out == "",
          f"no correction gives the CRC-32: status {status}", err)
    status, out, err = apply(c.folder, "disc.img", c.crc, "0" * 32)
    ok, names = c.untouched([])
    check(status == 1 and ok and "intact file's MD5" in err,
          f"corrections give the CRC-32, none the MD5: status {status}, the hint", err)
    status, out, err = apply(c.folder, "--offset", "0x10", "disc.img", c.crc, c.md5)
    ok, names = c.untouched([])
    check(status == 1 and ok and "0x1f4:" in out and "no repair at offset 0x10" in err,
          f"--offset naming no repair: status {status}, the repairs listed", f"{out}{err}")
    status, out, err = apply(c.folder, "--offset", "0x1F4", "disc.img", c.crc, c.md5)
    ok, names = c.untouched(["disc.img.repaired"])
    check(status == 0 and ok, f"--offset naming the repair: written: status {status}", f"{out}{err}")

    c = Case(root, "intact", data, data)
    status, out, err = apply(c.folder, "disc.img", c.crc, c.md5)
    ok, names = c.untouched([])
    check(status == 0 and ok and "already has both checksums" in out,
          f"a file that already has both checksums: status {status}, nothing written", f"{out}{err}")

    status, out, err = apply(root, "--help")
    check(status == 0 and out.startswith("usage: pairmend-apply") and "Exit status" in out,
          f"--help: status {status}")
    status, out, err = apply(root, "--version")
    check(status == 0 and out == f"pairmend-apply {VERSION}\n", f"--version: {out!r}")
    for wrong in (["-x", "a", "b", "c"], ["a", "b"], ["--offset", "zz", "a", "b", "c"], ["-o"]):
        status, out, err = apply(root, *wrong)
        check(status == 64 and out == "", f"{' '.join(wrong)}: status {status}", err)
    status, out, err = apply(root, "missing.img", *EXAMPLE_OPERANDS)
    check(status == 101 and "cannot read" in err, f"a missing file: status {status}, as pairmend", err)

    shutil.rmtree(root)
    return exit_status()


if __name__ == "__main__":
    sys.exit(main())
