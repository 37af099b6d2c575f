#!/usr/bin/env python3
"""pairmend-mpi under mpirun, against pairmend.

  - the same standard output byte for byte and the same status as pairmend
    at 1, 2 and 3 ranks: repairs found, an intact file, no candidate,
    candidates without a repair, fatal stops (whose diagnostic names the
    rank and host that stopped);
  - its own command line at 1, 2 and 3 ranks: its usage line, --help and
    --version, each written once (by rank 0 alone), status 0; --help and
    --version only as the sole argument, so that three operands, a file
    named --help among them, search as pairmend does, and a first --
    dropped;
  - ranks given different files or operands (MPMD form): a fatal stop that
    names the ranks that differ, and no match line, also where the copies
    have the same length and CRC-32 and differ only in MD5;
  - a rank that cannot read its file, and a rank killed while the
    confirmation runs: a nonzero status, the rank named, no match line.

Usage: mpi_test.py MPIEXEC NUMPROC_FLAG "PREFLAGS" PAIRMEND PAIRMEND_MPI EXAMPLE_DIR VERSION
"""
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib

from script_checks import EXAMPLE_FILE, EXAMPLE_OPERANDS, check, damaged, exit_status

MPIEXEC, NP, PREFLAGS, PAIRMEND, PAIRMEND_MPI, EXAMPLES, VERSION = sys.argv[1:8]
PREFLAGS = PREFLAGS.split()
# Some cases run in the scratch folder.
PAIRMEND, PAIRMEND_MPI = os.path.abspath(PAIRMEND), os.path.abspath(PAIRMEND_MPI)
# Open MPI refuses to start as root without these; the tests may run as root.
ENV = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")


def run(cmd, cwd=None):
    p = subprocess.run(cmd, capture_output=True, env=ENV, timeout=600, cwd=cwd)
    return p.returncode, p.stdout, p.stderr


def mpi(ranks, *operands, cwd=None):
    return run([MPIEXEC, *PREFLAGS, NP, str(ranks), PAIRMEND_MPI, *operands], cwd=cwd)


def checksums(data):
    return f"{zlib.crc32(data):08x}", hashlib.md5(data).hexdigest()


def forge_crc(data, target):
    """data with its last 4 bytes changed so that its CRC-32 is target:
    the CRC is affine in those bytes, so 32 basis vectors and an
    elimination over GF(2) give them."""
    head = data[:-4]
    base = zlib.crc32(head + b"\0\0\0\0")
    columns = [zlib.crc32(head + (1 << i).to_bytes(4, "little")) ^ base for i in range(32)]
    # Solve sum(x_i * columns[i]) = target ^ base.
    rows = [(columns[i], 1 << i) for i in range(32)]
    want, pick = target ^ base, 0
    basis = []
    for vec, comb in rows:
        for bvec, bcomb in basis:
            if vec ^ bvec < vec:
                vec, comb = vec ^ bvec, comb ^ bcomb
        if vec:
            basis.append((vec, comb))
            basis.sort(reverse=True)
    for bvec, bcomb in basis:
        if want ^ bvec < want:
            want, pick = want ^ bvec, pick ^ bcomb
    assert want == 0
    out = head + pick.to_bytes(4, "little")
    assert zlib.crc32(out) == target
    return out


def main():
    rng = random.Random(16)
    work = tempfile.mkdtemp()

    def write(name, data):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    intact = bytes(rng.randrange(256) for _ in range(1 << 18))
    crc, md5 = checksums(intact)
    path = write("damaged", damaged(intact, 0x2f0e, 0x1234))
    small = bytes(rng.randrange(256) for _ in range(4096))
    small_crc, small_md5 = checksums(small)
    small_path = write("small", small)
    example = os.path.join(EXAMPLES, EXAMPLE_FILE)
    cases = [
        ("a repair found", [path, crc, md5]),
        ("the README's example", [example, *EXAMPLE_OPERANDS]),
        ("an intact file: every even offset", [small_path, small_crc, small_md5]),
        ("candidates, none with the MD5", [path, crc, "0" * 32]),
        ("no candidate", [small_path, f"{zlib.crc32(small) ^ 0x5a5a5a5a:08x}", small_md5]),
        ("a missing file", [os.path.join(work, "missing"), "zz", "zz"]),
        ("a malformed crc32", [path, "0x1", md5]),
        ("a malformed md5", [path, crc, md5[:31]]),
    ]
    for name, operands in cases:
        status, out, err = run([PAIRMEND, *operands])
        diagnostic = err.split(b"\n")[2] if status == 101 else None
        for ranks in (1, 2, 3):
            got_status, got_out, got_err = mpi(ranks, *operands)
            same = got_status == status and got_out == out
            if diagnostic is not None:
                # Every rank meets the same fault; whichever stops first
                # ends the job, so any of them may be the one that tells.
                same = same and diagnostic in got_err and f" of {ranks} on ".encode() in got_err
            elif status == 0:
                same = same and got_err == err
            check(same, f"{name}, {ranks} rank(s): status {got_status}, as pairmend's {status}")
            if not same:
                print(out[:300], got_out[:300], got_err[-800:], sep="\n")

    # Its own command line. The usage line names pairmend-mpi where
    # pairmend's names pairmend: it is read by whoever started
    # pairmend-mpi, and would otherwise send them to the other program.
    # Only its text differs: stderr, status 0, no search, as with pairmend.
    # Each text comes once however many ranks run: rank 0 alone writes.
    usage = b"usage: pairmend-mpi infile crc32 md5\n"
    help_pieces = [usage, b"\n  mpirun -np N pairmend-mpi infile crc32 md5\n",
                   b"\nExit status: 0 ", b" 101 "]
    own_texts = [
        # name, arguments, standard output (the whole of it, or pieces that
        # each appear once, the first at its start), standard error
        ("no operands: the usage line", [], b"", usage),
        ("two operands: the usage line", [path, crc], b"", usage),
        ("four operands: the usage line", [path, crc, md5, md5], b"", usage),
        ("--help", ["--help"], help_pieces, b""),
        ("--version", ["--version"], f"pairmend-mpi {VERSION}\n".encode(), b""),
        ("--help beside another argument: the usage line", ["--help", "--version"], b"", usage),
        ("--help after --: an operand, so the usage line", ["--", "--help"], b"", usage),
    ]
    for name, arguments, expected_out, expected_err in own_texts:
        if expected_err == usage:
            status, out, err = run([PAIRMEND, *arguments])
            check((status, out, err.replace(b"pairmend ", b"pairmend-mpi ", 1)) == (0, b"", usage),
                  f"{name}: pairmend's usage line but for the name, status {status}")
        for ranks in (1, 2, 3):
            status, out, err = mpi(ranks, *arguments)
            if isinstance(expected_out, bytes):
                out_ok = out == expected_out
            else:
                out_ok = (out.startswith(expected_out[0]) and
                          all(out.count(piece) == 1 for piece in expected_out))
            check(status == 0 and out_ok and err == expected_err,
                  f"{name}, {ranks} rank(s): status {status}",
                  f"stdout {out[:400]!r}\nstderr {err[-400:]!r}")

    # Three operands always search, whatever they look like.
    write("--help", damaged(intact, 0x2f0e, 0x1234))
    for name, arguments, as_pairmend in [
        ("a file named --help", ["--help", crc, md5], ["--help", crc, md5]),
        ("a first -- dropped", ["--", path, crc, md5], [path, crc, md5]),
        ("a file named --help after --", ["--", "--help", crc, md5], ["--help", crc, md5]),
    ]:
        status, out, err = run([PAIRMEND, *as_pairmend], cwd=work)
        for ranks in (1, 2):
            got_status, got_out, got_err = mpi(ranks, *arguments, cwd=work)
            check(status == 0 and b"0x2f0e: " in out and
                  (got_status, got_out, got_err) == (status, out, err),
                  f"{name}: searched as pairmend searches, {ranks} rank(s): status {got_status}",
                  f"stdout {got_out[:300]!r}\nstderr {got_err[-400:]!r}")

    # Copies that differ: in length and CRC-32, then in MD5 alone.
    other = write("other", damaged(intact, 0x100, 0x0001))
    same_crc = write("same-crc", forge_crc(damaged(damaged(intact, 0x2f0e, 0x1234), 0x30, 0x4000),
                                           zlib.crc32(damaged(intact, 0x2f0e, 0x1234))))
    for name, second, stops_before_count in [
        ("a copy with another CRC-32", other, True),
        ("a copy with the same length and CRC-32 but another MD5", same_crc, False),
    ]:
        status, out, err = run([MPIEXEC, *PREFLAGS, NP, "1", PAIRMEND_MPI, path, crc, md5, ":",
                                NP, "1", PAIRMEND_MPI, second, crc, md5])
        expected_out = b"" if stops_before_count else out.split(b"\n")[0] + b"\n"
        ok = (status == 101 and b"the ranks do not have the same file and operands" in err
              and b"rank 1 on " in err and b"0x2f0e" not in out and
              (out == expected_out or stops_before_count is False and out in (b"", expected_out)))
        check(ok, f"{name}: status {status}, the mismatch named, no match line")
        if not ok:
            print(out[:300], err[-800:], sep="\n")
    # A rank that cannot read its copy stops the job and says which it is.
    status, out, err = run([MPIEXEC, *PREFLAGS, NP, "1", PAIRMEND_MPI, path, crc, md5, ":",
                            NP, "1", PAIRMEND_MPI, os.path.join(work, "missing"), crc, md5])
    check(status == 101 and out == b"" and b"main, rank 1 of 2 on " in err and
          b"cannot read" in err, f"rank 1 cannot read its file: status {status}, rank 1 named")

    # The ranks compare the operands' values, not their texts.
    status, out, err = run([MPIEXEC, *PREFLAGS, NP, "1", PAIRMEND_MPI, path, crc, md5, ":",
                            NP, "1", PAIRMEND_MPI, path, "+" + crc.upper(), md5.upper()])
    check(status == 0 and out == run([PAIRMEND, path, crc, md5])[1],
          f"the same values written otherwise on another rank: status {status}")

    # A rank killed while the confirmation runs.
    big = os.urandom(64 << 20)
    big_crc, big_md5 = checksums(big)
    big_path = write("big", damaged(big, (48 << 20) + 6, 0x0101))
    del big
    proc = subprocess.Popen([MPIEXEC, *PREFLAGS, NP, "2", PAIRMEND_MPI, big_path, big_crc, big_md5],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    first = proc.stdout.readline()
    killed = False
    for _ in range(200):
        for pid in os.listdir("/proc"):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environ = f.read().split(b"\0")
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read()
            except (OSError, ValueError):
                continue
            if b"OMPI_COMM_WORLD_RANK=1" in environ and b"pairmend-mpi" in cmdline:
                os.kill(int(pid), signal.SIGKILL)
                killed = True
        if killed:
            break
        time.sleep(0.05)
    rest, err = proc.communicate(timeout=300)
    check(killed and first.startswith(b"checking md5 for ") and proc.returncode != 0 and rest == b""
          and b"rank 1" in err,
          f"a rank killed during the confirmation: status {proc.returncode}, "
          f"output after the count line {rest[:80]!r}")

    shutil.rmtree(work)
    return exit_status()


if __name__ == "__main__":
    sys.exit(main())
