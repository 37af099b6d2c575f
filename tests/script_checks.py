"""What the Python test scripts share: failures collected rather than
stopping at the first, the tools CI installs, the README's example,
damaged copies of a file and the operands of an intact one, and the holds
of a test build's run."""
import hashlib
import os
import select
import shutil
import sys
import time
import zlib

failures = []

# The README's example: the file under examples/, its intact checksums as
# operands, and what pairmend prints for them.
EXAMPLE_FILE = "manifest-damaged.txt"
EXAMPLE_OPERANDS = ["190e6c15", "c50666c40bc52fd5ab24ec06d6950fef"]
EXAMPLE_OUTPUT = "checking md5 for 1 crc matches\n0xd2: 0x20 0x37 => 0x20 0x32\n"


def damaged(data, offset, pattern):
    """data with the 16-bit pattern XORed in at offset: its low byte there,
    its high byte after it."""
    out = bytearray(data)
    out[offset] ^= pattern & 0xFF
    out[offset + 1] ^= pattern >> 8
    return bytes(out)


def checksums(data):
    """The crc32 and md5 operands of data, by zlib and hashlib."""
    return f"{zlib.crc32(data):08x}", hashlib.md5(data).hexdigest()


def fail(message):
    failures.append(message)
    print(f"FAIL: {message}")


def check(ok, what, detail=""):
    """One named check: "ok" or "FAIL" and its name, with what was seen
    when it failed."""
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        if detail:
            print(detail)
        failures.append(what)


def exit_status():
    """The exit status after the checks, with a last line that tallies them."""
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


def tool(name, package):
    # CI installs these (.ci/run); a missing one is a failure, not a skip,
    # so that a machine without them cannot pass unchecked.
    path = shutil.which(name)
    if path is None:
        print(f"FAIL: {name} not found; install the Debian package {package}")
        sys.exit(1)
    return path


def read_terminal(master, proc, seen=None):
    """Every byte that reaches the pseudo-terminal `master` until `proc` has
    ended and the terminal stays quiet: a process it started on the way (an
    MPI daemon, a Wine service) may hold the terminal open for longer.
    `seen`, where given, is called with the bytes so far as each piece
    comes. Closes `master`."""
    shown = b""
    while True:
        ready, _, _ = select.select([master], [], [], 0.5)
        if not ready:
            if proc.poll() is not None:
                break
            continue
        try:
            piece = os.read(master, 65536)
        except OSError:  # EIO: the last holder of the terminal has gone
            break
        if not piece:
            break
        shown += piece
        if seen:
            seen(shown)
    os.close(master)
    return shown


def hold(point, count, marker, program_path=str):
    """One entry of PAIRMEND_TEST_HOLD (platform/test_hold.h): a test
    build's run waits the first time it reaches `point` with a count of at
    least `count`, for as long as the file `marker`, which it creates
    there, exists. `program_path` gives the marker's path as the program
    sees it (under Wine, a Windows path). Entries are joined by ';'."""
    return f"{point} {count} {program_path(marker)}"


def wait_for_file(path, proc):
    """Waits until the run `proc` has made the file `path` (a state it
    saved; the marker of a point it is held at); False where it ended
    first."""
    while not os.path.exists(path):
        if proc.poll() is not None:
            return os.path.exists(path)
        time.sleep(0.01)
    return True


def signal_pending(pid, sig):
    """Whether `sig` waits to be taken by process `pid` (Linux's /proc)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("ShdPnd:", "SigPnd:")) and int(line.split()[1], 16) >> (sig - 1) & 1:
                return True
    return False
