#!/usr/bin/env python3
"""pairmend-mpi under mpirun, against pairmend.

  - the same standard output byte for byte and the same status as pairmend
    at 1, 2 and 3 ranks: repairs found, an intact file, no candidate,
    candidates without a repair, mistakes (a missing file, malformed
    operands), each told once, by rank 0 alone, as pairmend's message and
    the hint that pairmend shows on a terminal;
  - its own command line at 1, 2 and 3 ranks: its usage line, --help and
    --version, each written once (by rank 0 alone), status 0; --help and
    --version only as the sole argument, so that three operands, a file
    named --help among them, search as pairmend does, and a first --
    dropped;
  - ranks given different files or operands (MPMD form): a fatal stop that
    names the ranks that differ, and no match line, also where the copies
    have the same length and CRC-32 and differ only in MD5;
  - a rank that cannot read its file, and a rank killed while the
    confirmation runs: a nonzero status, the rank named, no match line;
  - the same command line meeting a mistake on some ranks and not on
    others (the file missing, a folder, empty or of odd length, by rank):
    status 101, no output, one diagnostic from rank 0 alone, naming the
    ranks and hosts that met each kind of stop, with its hint;
  - ranks bound to fewer cores than their host's share for each (pinned
    by a wrapper, by the launcher's default binding, --bind-to none, the
    options the note gives): rank 0's note once, exactly where some rank's
    processors, as the wrapper saw them, fall short, with its figures;
    elsewhere its line is set aside before standard error is compared;
  - --state PATH: its parsing beside the operands, --, --help and
    --version; a job interrupted (SIGTERM to mpirun, every process
    killed, one rank killed) once its state is saved, or (SIGTERM to every
    rank) before its first periodic save, then continued by the same
    command at another number of ranks: pairmend's output and
    status, the continuation said on a terminal, the state removed at the
    end; a damaged state, or one of another file, ignored; a PATH that
    cannot be written, said on a terminal only; and without --state, no
    file written anywhere;
  - --damage SHAPE: its parsing beside --state and the operands, a wrong
    value the usage line; two bytes at an odd offset with adjacent, the
    last byte of a file of odd length with pair, a run of 3 bytes with 3,
    each line as the file's bytes give it and the output at 2 and 3 ranks
    what one rank prints; an odd length without --damage pairmend's stop;
    ranks given different shapes a fatal stop that names them; a job of a
    shape interrupted once saved, continued by the same command to what an
    uninterrupted one prints, and its state not continued by a search of
    another shape.

Usage: mpi_test.py MPIEXEC NUMPROC_FLAG "PREFLAGS" PAIRMEND PAIRMEND_MPI EXAMPLE_DIR VERSION
"""
import fcntl
import os
import pty
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import zlib

from script_checks import (EXAMPLE_FILE, EXAMPLE_OPERANDS, check, checksums, damaged, exit_status, hold,
                           read_terminal, wait_for_file)

MPIEXEC, NP, PREFLAGS, PAIRMEND, PAIRMEND_MPI, EXAMPLES, VERSION = sys.argv[1:8]
PREFLAGS = PREFLAGS.split()
# Some cases run in the scratch folder.
PAIRMEND, PAIRMEND_MPI = os.path.abspath(PAIRMEND), os.path.abspath(PAIRMEND_MPI)
# Open MPI refuses to start as root without these; the tests may run as root.
ENV = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")


def run(cmd, cwd=None):
    p = subprocess.run(cmd, capture_output=True, env=ENV, timeout=600, cwd=cwd)
    return p.returncode, p.stdout, p.stderr


# Rank 0's note on ranks bound to fewer cores than their hosts have: the
# first such rank, its processors, its host's, the ranks there, and the
# share for each that the options it gives would bind.
BOUND_NOTE = re.compile(
    rb"pairmend-mpi: the ranks are bound to fewer cores than their hosts have \(rank (\d+) on "
    rb"(\S+) has (\d+) of (\d+) for (\d+) ranks?\); to give them all, start mpirun with "
    rb"--bind-to none or with (--map-by slot:PE=(\d+) --use-hwthread-cpus)\n")


def mpi(ranks, *operands, cwd=None):
    """A job of `ranks` ranks, its status and streams; its standard error
    without the note on ranks bound to fewer cores (which the launcher's
    default binding brings on many machines; binding_note tests it), so
    that the rest compares whole."""
    status, out, err = run([MPIEXEC, *PREFLAGS, NP, str(ranks), PAIRMEND_MPI, *operands], cwd=cwd)
    return status, out, BOUND_NOTE.sub(b"", err, count=1)


# A line of a rank's under mpirun --tag-output: "[1,0]<stderr>:text".
TAGGED_LINE = re.compile(rb"\[\d+,(\d+)\]<std(?:out|err)>:(.*)", re.DOTALL)


def by_rank(stream):
    """What each rank wrote to one stream of mpirun --tag-output, by rank
    (the launcher's own lines are untagged, and left out)."""
    ranks = {}
    for line in stream.splitlines(keepends=True):
        tagged = TAGGED_LINE.fullmatch(line)
        if tagged:
            rank = int(tagged[1])
            ranks[rank] = ranks.get(rank, b"") + tagged[2]
    return ranks


def mpi_tagged(ranks, *operands, launch=()):
    """mpi() under --tag-output, each rank's program started through
    `launch` (a wrapper and its arguments) where given: the status, and
    each stream's text by rank."""
    status, out, err = run([MPIEXEC, *PREFLAGS, "--tag-output", NP, str(ranks), *launch,
                            PAIRMEND_MPI, *operands])
    return status, by_rank(out), by_rank(err)


# pairmend's fatal diagnostic: its frame around the message, then on a
# terminal the hint.
FRAMED_STOP = re.compile(rb"\nthread '[^']*' \(\d+\) stopped at [^\n]*:\n(.*)\n"
                         rb"note: for a backtrace, break on pairmend::fatal_stop in a debugger\n"
                         rb"(.*)", re.DOTALL)


def pairmend_stop(operands, cwd=None):
    """pairmend's stop for operands, its standard error on a terminal: its
    status, its diagnostic's message and the hint after it (b"" for none),
    with line feeds as a pipe gets them."""
    status, _, shown = on_terminal([PAIRMEND, *operands], cwd=cwd)
    framed = FRAMED_STOP.search(shown.replace(b"\r\n", b"\n"))
    return (status, framed[1], framed[2]) if framed else (status, None, shown)


def job_stop(ranks, message, hint):
    """pairmend-mpi's one diagnostic of a stop: the ranks that met it
    (b"" where every rank did), pairmend's message and its hint."""
    return b"pairmend-mpi: " + (ranks + b": " if ranks else b"") + message + b"\n" + hint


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


def on_terminal(cmd, cwd=None):
    """Runs cmd (pairmend-mpi alone: a job of one rank, whose standard
    error is then the terminal; under mpirun it is a pipe) with standard
    error on a pseudo-terminal; returns its status, its standard output
    and every byte that reached the terminal."""
    master, slave = pty.openpty()
    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=slave,
                                env=ENV, cwd=cwd, close_fds=True)
        os.close(slave)
        shown = read_terminal(master, proc)
        status = proc.wait(timeout=600)
        out.seek(0)
        return status, out.read(), shown


def job_ranks(marker):
    """The pids of the ranks of the job started with marker in its
    environment, by rank."""
    ranks = {}
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                environ = f.read().split(b"\0")
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
        except (OSError, ValueError):
            continue
        if f"PAIRMEND_TEST_JOB={marker}".encode() in environ and b"pairmend-mpi" in cmdline:
            for entry in environ:
                if entry.startswith(b"OMPI_COMM_WORLD_RANK="):
                    ranks[int(entry.split(b"=", 1)[1])] = int(pid)
    return ranks


def read(path):
    with open(path, "rb") as f:
        return f.read()


CONTINUING = re.compile(
    rb"pairmend-mpi: continuing the saved search: (\d+)% of the work was done\r?\n")


def saved_jobs(work, write, small_path, small_crc, small_md5):
    """--state: interrupted jobs continued, damaged states ignored, and
    nothing written without the option."""
    # Eight chunks. The jobs that are stopped are held in their sweep
    # (platform/test_hold.h), every rank at its first chunk boundary past
    # a quarter of the file, so that none ends before it is stopped; a
    # build with tests saves at every boundary. They share one processor,
    # as ranks on a busy node do. The damage lies early, so that its
    # candidate is under way when the job is stopped and its saved lane
    # must bring it to the match.
    one_processor = ["taskset", "-c", str(min(os.sched_getaffinity(0)))]
    rng = random.Random(26)
    big = rng.randbytes(32 << 20)
    big_crc, big_md5 = checksums(big)
    big_path = write("saved-big", damaged(big, (2 << 20) + 6, 0x2101))
    del big
    operands = [big_path, big_crc, big_md5]
    expected = run([PAIRMEND, *operands])[:2]
    check(expected[0] == 0 and b"\n0x200006: " in expected[1],
          f"pairmend finds the repair of the large file: status {expected[0]}")

    # Without --state no state is written: not beside the file, not in the
    # folder it runs in, not in the user's state folder (either of them).
    # (The home folder itself may get an OpenCL driver's cache.)
    quiet = {name: tempfile.mkdtemp(dir=work) for name in ("cwd", "home", "xdg")}
    before = sorted(os.listdir(work))
    env = dict(ENV, HOME=quiet["home"], XDG_STATE_HOME=quiet["xdg"])
    p = subprocess.run([MPIEXEC, *PREFLAGS, NP, "3", *one_processor, PAIRMEND_MPI, *operands],
                       capture_output=True, env=env, timeout=600, cwd=quiet["cwd"])
    written = [os.path.join(d, f) for d in (quiet["cwd"], quiet["xdg"],
                                            os.path.join(quiet["home"], ".local", "state"))
               for _, _, fs in os.walk(d) for f in fs]
    check((p.returncode, p.stdout) == expected and not written and
          sorted(os.listdir(work)) == before,
          f"no --state, 3 ranks: pairmend's output, status {p.returncode}, no file written",
          f"written {written!r}")

    # A job stopped once its state is saved, then continued by the same
    # command at another number of ranks. SIGTERM to mpirun and a rank's
    # death both end rank 0 by a signal, after its last words have saved
    # the job; killing every process leaves the last periodic save.
    # SIGTERM to every rank at once, as a batch system's time limit sends
    # it, where rank 0 holds the ranks' states but its saver's first write
    # is held back: rank 0 writes them as they sent them, where no periodic
    # save has been made, while the other ranks stay long enough for it to
    # finish (the launcher kills the rest once one has died). Continued
    # alone, its standard error is a terminal, where it says that it
    # continues.
    state = os.path.join(work, "job.state")
    saved_state = None
    for name, ranks, stop, again in [
        ("SIGTERM to mpirun", 3, "term", 2),
        ("SIGTERM to every rank before the first save", 3, "term-ranks", 2),
        ("every process of the job SIGKILLed", 3, "kill-all", 1),
        ("rank 1 SIGKILLed", 2, "kill-rank", 3),
    ]:
        marker = f"{os.getpid()}-{stop}"
        held = os.path.join(work, f"{stop}.held")
        save_held = os.path.join(work, f"{stop}.save-held")
        holds = [hold("sweep", 8 << 20, held)]
        if stop == "term-ranks":
            holds.append(hold("save", 1, save_held))
        proc = subprocess.Popen([MPIEXEC, *PREFLAGS, NP, str(ranks), *one_processor, PAIRMEND_MPI,
                                 "--state", state, *operands], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE,
                                env=dict(ENV, PAIRMEND_TEST_JOB=marker,
                                         PAIRMEND_TEST_HOLD=";".join(holds)))
        if stop == "term-ranks":
            # Rank 0's saver is about to write for the first time, with the
            # job's state in hand, and is held there.
            counted = proc.stdout.readline()
            early = (counted.startswith(b"checking md5 for ") and
                     wait_for_file(save_held, proc) and not os.path.exists(state))
            pids = job_ranks(marker)
            for pid in pids.values():
                os.kill(pid, signal.SIGTERM)
            out, err = proc.communicate(timeout=600)
            out = counted + out
            saved = early and os.path.exists(state)
            check(saved, f"{name}: saved by the interrupt, where no periodic save had been made",
                  f"count line {counted!r}; the state was "
                  f"{'not saved' if early else 'there before the interrupt'}")
        else:
            saved = wait_for_file(state, proc)
            pids = job_ranks(marker) if saved else {}
            if saved and stop == "term":
                proc.send_signal(signal.SIGTERM)
            elif saved and stop == "kill-all":
                proc.kill()
                for pid in pids.values():
                    os.kill(pid, signal.SIGKILL)
            elif saved and 1 in pids:
                os.kill(pids[1], signal.SIGKILL)
            out, err = proc.communicate(timeout=600)
        stopped = (saved and len(pids) == ranks and proc.returncode != 0 and b"\n0x" not in out
                   and os.path.exists(state))
        check(stopped, f"{name} at {ranks} ranks once the state was saved: status "
              f"{proc.returncode}, no match line, the state left",
              f"stderr {err[-600:]!r}" if saved else
              f"no state was saved before the job ended: stderr {err[-600:]!r}")
        for name_held in (held, save_held):
            if os.path.exists(name_held):
                os.remove(name_held)
        if not stopped:
            continue
        if saved_state is None:
            with open(state, "rb") as f:
                saved_state = f.read()
        if again == 1:
            status, out, shown = on_terminal([PAIRMEND_MPI, "--state", state, *operands])
            said = CONTINUING.search(shown)
        else:
            status, out, shown = mpi(again, "--state", state, *operands)
            said = True
        check((status, out) == expected and said and not os.path.exists(state),
              f"{name}, continued at {again} rank(s): pairmend's output, status {status}"
              f"{', said on the terminal' if again == 1 else ''}, the state removed",
              f"stdout {out[:300]!r}\nstderr {shown[-600:]!r}")

    if saved_state is None:
        check(False, "a state saved by an interrupted job, for the cases below")
        return

    # Where rank 0 cannot save, the job goes on, and says why only where
    # its standard error is a terminal. Another job holding the lock (as
    # the lock is held: flock) still continues from the state there, and
    # leaves it to that job.
    with open(state, "wb") as f:
        f.write(saved_state)
    lock = os.open(state + ".lock", os.O_RDWR | os.O_CREAT)
    fcntl.flock(lock, fcntl.LOCK_EX)
    status, out, shown = on_terminal([PAIRMEND_MPI, "--state", state, *operands])
    check((status, out) == expected and CONTINUING.search(shown) and
          b"pairmend-mpi: another job is saving this search in " in shown and
          read(state) == saved_state,
          f"another job holds the lock: pairmend's output, status {status}, said on the "
          f"terminal, continued from the state and left it", f"terminal {shown[-600:]!r}")
    got = mpi(2, "--state", state, *operands)
    check(got == (*expected, b"") and read(state) == saved_state,
          f"another job holds the lock, 2 ranks: status {got[0]}, nothing on standard error",
          f"stderr {got[2][-600:]!r}")
    os.close(lock)
    os.remove(state)
    within_file = os.path.join(small_path, "job.state")  # a folder that cannot be made
    small_expected = run([PAIRMEND, small_path, small_crc, small_md5])[:2]
    status, out, shown = on_terminal([PAIRMEND_MPI, "--state", within_file, small_path,
                                      small_crc, small_md5])
    check((status, out) == small_expected and b"pairmend-mpi: cannot save the search in " in shown,
          f"a state inside a file: pairmend's output, status {status}, said on the terminal",
          f"terminal {shown[-600:]!r}")
    got = mpi(2, "--state", within_file, small_path, small_crc, small_md5)
    check(got == (*small_expected, b""),
          f"a state inside a file, 2 ranks: status {got[0]}, nothing on standard error",
          f"stderr {got[2][-600:]!r}")

    # A damaged state, and one of another file, are ignored: the job runs
    # from the start, says nothing of continuing, and removes it at the end.
    other = write("saved-other", read(big_path))  # a new time of change
    middle = len(saved_state) // 2
    for name, record, file in [
        ("a byte flipped in the middle", saved_state[:middle] + bytes([saved_state[middle] ^ 1]) +
         saved_state[middle + 1:], big_path),
        ("the last byte flipped", saved_state[:-1] + bytes([saved_state[-1] ^ 0x80]), big_path),
        ("truncated to half", saved_state[:middle], big_path),
        ("one byte short", saved_state[:-1], big_path),
        ("one byte more", saved_state + b"\0", big_path),
        ("empty", b"", big_path),
        ("a whole state, of the same bytes with another time of change", saved_state, other),
    ]:
        with open(state, "wb") as f:
            f.write(record)
        status, out, shown = on_terminal([PAIRMEND_MPI, "--state", state, file, big_crc, big_md5])
        check((status, out) == expected and not CONTINUING.search(shown) and
              not os.path.exists(state),
              f"a state {name}: ignored, pairmend's output, status {status}, the state removed",
              f"stdout {out[:300]!r}\nterminal {shown[-600:]!r}")
        if file is other:  # at several ranks too: rank 0's choice is every rank's
            with open(state, "wb") as f:
                f.write(record)
            got = mpi(3, "--state", state, file, big_crc, big_md5)
            check(got[:2] == expected and not os.path.exists(state),
                  f"a state {name}, 3 ranks: ignored, status {got[0]}")


def uneven_stops(work, write):
    """The same command line meeting a mistake on some ranks only: each
    rank runs in a folder of its own, where the same relative path names
    what the row gives that rank. Status 101, nothing on standard output,
    and one diagnostic, from rank 0 alone: for each kind of stop, in the
    order of the first rank that met it, the ranks and hosts that met it
    (none named where every rank met the same), then pairmend's message
    and hint there."""
    rng = random.Random(46)
    intact = rng.randbytes(1 << 14)
    crc, md5 = checksums(intact)
    contents = {
        "the file": damaged(intact, 0x2f0, 0x0401),
        "an empty file": b"",
        "a file of odd length": intact[:-1],
    }
    folder = os.path.join(work, "by-rank")
    wrapper = write("in-rank-folder", b'#!/bin/sh\n# The command, in the folder of its rank.\n'
                                      b'cd "$1/$OMPI_COMM_WORLD_RANK" || exit 99\n'
                                      b'shift\nexec "$@"\n')
    os.chmod(wrapper, 0o755)
    host = socket.gethostname().encode()
    operands = ["infile", crc, md5]
    for name, given in [
        ("rank 1 without the file", ["the file", "missing"]),
        ("rank 0 without the file", ["missing", "the file"]),
        ("ranks 1 and 2 of 3 without the file", ["the file", "missing", "missing"]),
        ("a folder on rank 1, nothing on rank 2", ["the file", "a folder", "missing"]),
        ("rank 2's copy of odd length", ["the file", "the file", "a file of odd length"]),
        ("rank 1's copy empty", ["the file", "an empty file"]),
        ("no rank with the file", ["missing"] * 3),
    ]:
        shutil.rmtree(folder, ignore_errors=True)
        kinds = {}  # pairmend's stop in a rank's folder, by kind, and the ranks that meet it
        for rank, what in enumerate(given):
            here = os.path.join(folder, str(rank))
            os.makedirs(here)
            if what == "a folder":
                os.mkdir(os.path.join(here, "infile"))
            elif what in contents:
                with open(os.path.join(here, "infile"), "wb") as f:
                    f.write(contents[what])
            if what != "the file":
                kinds.setdefault(what, (pairmend_stop(operands, cwd=here), []))[1].append(rank)
        every_rank = len(kinds) == 1 and len(next(iter(kinds.values()))[1]) == len(given)
        expected = b"".join(
            job_stop(b"" if every_rank else b", ".join(b"rank %d on %s" % (r, host) for r in ranks),
                     message, hint)
            for (_, message, hint), ranks in kinds.values())
        stops_hinted = all(status == 101 and message and b"hint: " in hint
                           for (status, message, hint), _ in kinds.values())
        status, out, err = mpi_tagged(len(given), *operands, launch=[wrapper, folder])
        check(stops_hinted and status == 101 and out == {} and err == {0: expected},
              f"{name}: status {status}, one diagnostic from rank 0 with the hint",
              f"stdout by rank {out!r}\nstderr by rank {err!r}\nexpected {expected!r}")
    shutil.rmtree(folder)


def binding_note(work, write):
    """Ranks bound to fewer cores than their host's share for each: each
    rank starts through a wrapper that binds it where the row says and
    records the processors it then has. Rank 0's note comes once, from it
    alone, exactly where some rank has fewer than the host's processors
    (those online: no cgroup confines this test) divided by the ranks,
    rounded down; it names the first such rank with the figures, and the
    options it gives, run, leave no rank short. The output is pairmend's
    throughout."""
    host_processors = os.cpu_count()
    mine = sorted(os.sched_getaffinity(0))
    expected_out = run([PAIRMEND, os.path.join(EXAMPLES, EXAMPLE_FILE), *EXAMPLE_OPERANDS])[1]
    operands = [os.path.join(EXAMPLES, EXAMPLE_FILE), *EXAMPLE_OPERANDS]
    record = os.path.join(work, "processors")
    wrapper = write("record-processors", (
        f"#!{sys.executable}\n"
        "# Binds this rank to one processor of a list where given, records\n"
        "# the processors it has, and runs the command.\n"
        "import os, sys\n"
        "record, pin, *command = sys.argv[1:]\n"
        "rank = int(os.environ['OMPI_COMM_WORLD_RANK'])\n"
        "if pin != '-':\n"
        "    cpus = [int(c) for c in pin.split(',')]\n"
        "    os.sched_setaffinity(0, {cpus[rank % len(cpus)]})\n"
        "with open(os.path.join(record, str(rank)), 'w') as f:\n"
        "    f.write(str(len(os.sched_getaffinity(0))))\n"
        "os.execv(command[0], command)\n").encode())
    os.chmod(wrapper, 0o755)

    def job(ranks, options, pin):
        shutil.rmtree(record, ignore_errors=True)
        os.mkdir(record)
        status, out, err = run([MPIEXEC, *PREFLAGS, "--tag-output", *options, NP, str(ranks),
                                wrapper, record, pin, PAIRMEND_MPI, *operands])
        has = {int(r): int(read(os.path.join(record, r))) for r in os.listdir(record)}
        return status, by_rank(out), by_rank(err), has

    # Enough ranks that the processors this test has, given to each, are
    # each one's share.
    spread = -(-host_processors // len(mine))
    pinned = ",".join(str(c) for c in mine[:2])
    rows = [
        ("one rank pinned to one processor", 1, ["--bind-to", "none"], str(mine[0])),
        ("two ranks pinned to a processor each", 2, ["--bind-to", "none"], pinned),
        ("two ranks, the launcher's default binding", 2, [], "-"),
        ("two ranks, --bind-to none", 2, ["--bind-to", "none"], "-"),
        (f"{spread} rank(s) with this test's {len(mine)} processors each, --bind-to none", spread,
         ["--bind-to", "none"], "-"),
    ]
    outcomes = set()
    given = None  # the ranks and the options of the first note on several ranks
    for name, ranks, options, pin in rows:
        status, out, err, has = job(ranks, options, pin)
        share = host_processors // ranks
        short = [r for r in sorted(has) if has[r] < share]
        note = BOUND_NOTE.fullmatch(err.get(0, b""))
        if short:
            r = short[0]
            ok = note is not None and err == {0: note[0]} and (
                int(note[1]), note[2].decode(), int(note[3]), int(note[4]), int(note[5]),
                int(note[7])) == (r, socket.gethostname(), has[r], host_processors, ranks,
                                  max(share, 1))
            if ok and ranks > 1 and not given:
                given = ranks, note[6].decode().split()
        else:
            ok = err == {}
        outcomes.add(bool(short))
        check(ok and status == 0 and len(has) == ranks and out.get(0) == expected_out and
              list(out) == [0],
              f"{name}: {'the note, once, from rank 0' if short else 'no note'}, pairmend's "
              f"output (processors by rank {has}, a share of {share} of {host_processors})",
              f"status {status}\nstdout by rank {out!r}\nstderr by rank {err!r}")
    check(outcomes == {True, False}, "the rows hold ranks short of their share and ranks not",
          f"{host_processors} processors online, this test's {mine}")
    if given:
        ranks, options = given
        status, out, err, has = job(ranks, options, "-")
        check(status == 0 and err == {} and out.get(0) == expected_out and len(has) == ranks and
              min(has.values()) >= host_processors // ranks,
              f"{ranks} ranks under the note's {' '.join(options)}: no note, processors by rank "
              f"{has}", f"status {status}\nstderr by rank {err!r}")
    shutil.rmtree(record)


def burst_line(before, after, first, last):
    """The match line of the bytes first to last of `before` corrected to
    `after`'s: "0x1f5: 0x61 0xe7 0x02 => 0x3b 0xe7 0x03"."""
    found = " ".join(f"0x{b:02x}" for b in before[first:last + 1])
    corrected = " ".join(f"0x{b:02x}" for b in after[first:last + 1])
    return f"0x{first:x}: {found} => {corrected}\n".encode()


def damage_shapes(work, write, rng):
    """--damage SHAPE: each shape's repair found, at any number of ranks;
    its wrong values; ranks given different shapes."""
    intact = rng.randbytes(1 << 18)
    crc, md5 = checksums(intact)
    # Bytes 5 and 6: the second half of one aligned pair and the first of
    # the next, which no pair search finds.
    adjacent = bytearray(intact)
    adjacent[5] ^= 0x90
    adjacent[6] ^= 0x01
    odd = intact[:(1 << 16) + 1]
    odd_damaged = odd[:-1] + bytes([odd[-1] ^ 0x24])
    small = intact[:6000]
    burst = bytearray(small)
    for at, flip in ((0x9a1, 0x03), (0x9a2, 0xff), (0x9a3, 0x40)):
        burst[at] ^= flip
    rows = [
        ("two bytes at an odd offset", "adjacent", write("adjacent", bytes(adjacent)), crc, md5,
         burst_line(adjacent, intact, 5, 6)),
        ("the last byte of a file of odd length", "pair", write("odd", odd_damaged),
         *checksums(odd), burst_line(odd_damaged, odd, len(odd) - 1, len(odd) - 1)),
        ("a run of 3 bytes in a small file", "3", write("burst", bytes(burst)), *checksums(small),
         burst_line(burst, small, 0x9a1, 0x9a3)),
    ]
    for name, shape, path, file_crc, file_md5, line in rows:
        operands = [path, file_crc, file_md5]
        one = mpi(1, "--damage", shape, *operands)
        lines = one[1].split(b"\n", 1)
        check(one[0] == 0 and one[2] == b"" and lines[0].startswith(b"checking md5 for ") and
              lines[1:] == [line],
              f"--damage {shape}, {name}: its line, status {one[0]}",
              f"stdout {one[1][:300]!r}, the line {line!r}\nstderr {one[2][-400:]!r}")
        for ranks, option in ((2, ["--damage", shape]), (3, [f"--damage={shape}"])):
            got = mpi(ranks, *option, *operands)
            check(got == one, f"{' '.join(option)}, {name}, {ranks} ranks: what one rank prints, "
                  f"status {got[0]}", f"stdout {got[1][:300]!r}\nstderr {got[2][-400:]!r}")
    # Without --damage, pairmend's search: a file of odd length is its stop.
    odd_operands = [rows[1][2], *checksums(odd)]
    status, out, err = run([PAIRMEND, *odd_operands])
    _, message, hint = pairmend_stop(odd_operands)
    for ranks in (1, 2):
        got = mpi_tagged(ranks, *odd_operands)
        check(status == 101 and got[:2] == (status, {}) and
              got[2] == {0: job_stop(b"", message, hint)} and b"hint: " in hint,
              f"no --damage, a file of odd length, {ranks} rank(s): pairmend's stop and hint, "
              f"once, status {got[0]}", f"stderr by rank {got[2]!r}")

    # A wrong value, a missing one or a second --damage: the usage line,
    # once (the parse itself is mpi_command_line_test's).
    usage = b"usage: pairmend-mpi [--state PATH] [--damage SHAPE] [--first] infile crc32 md5\n"
    operands = rows[0][2:5]
    for name, arguments in [
        ("a shape that does not exist", ["--damage", "5", *operands]),
        ("--damage= with an empty value", ["--damage=", *operands]),
        ("--damage alone", ["--damage"]),
        ("--damage taking the file's name", ["--damage", *operands]),
        ("--damage twice", ["--damage", "3", "--damage=3", *operands]),
        ("--damage after the operands", [*operands, "--damage", "3"]),
    ]:
        got = mpi(2, *arguments)
        check(got == (0, b"", usage), f"{name}, 2 ranks: the usage line, status {got[0]}",
              f"stdout {got[1][:300]!r}\nstderr {got[2][-400:]!r}")

    # Ranks given different shapes, or one none, stop before the search.
    for first, second, named in [
        (["--damage", "3"], ["--damage", "adjacent"], b"3 operands, --damage adjacent"),
        (["--damage", "pair"], [], b"3 operands, no --damage"),
    ]:
        status, out, err = run([MPIEXEC, *PREFLAGS, NP, "1", PAIRMEND_MPI, *first, *operands, ":",
                                NP, "1", PAIRMEND_MPI, *second, *operands])
        check(status == 101 and out == b"" and
              b"the ranks do not have the same file and operands" in err and
              b"rank 1 on " in err and named in err,
              f"rank 0 given {' '.join(first)}, rank 1 {' '.join(second) or 'none'}: status "
              f"{status}, the ranks named", f"stderr {err[-600:]!r}")


def stopped_once_saved(work, name, options, operands, what):
    """A two-rank job on one processor, held in its sweep at its first
    chunk boundary past 4 MiB and sent SIGTERM once its state at
    work/name.state is saved: the state's bytes where it stopped so, with
    no match line and the state left; else None, the failure told."""
    one_processor = ["taskset", "-c", str(min(os.sched_getaffinity(0)))]
    state = os.path.join(work, f"{name}.state")
    held = os.path.join(work, f"{name}.held")
    proc = subprocess.Popen([MPIEXEC, *PREFLAGS, NP, "2", *one_processor, PAIRMEND_MPI, "--state",
                             state, *options, *operands], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE,
                            env=dict(ENV, PAIRMEND_TEST_HOLD=hold("sweep", 4 << 20, held)))
    saved = wait_for_file(state, proc)
    if saved:
        proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=600)
    if os.path.exists(held):
        os.remove(held)
    stopped = saved and proc.returncode != 0 and b"\n0x" not in out and os.path.exists(state)
    check(stopped, f"{what}, SIGTERM to mpirun once saved: status {proc.returncode}, no match "
          f"line, the state left", f"stderr {err[-600:]!r}")
    return read(state) if stopped else None


def saved_damage_job(work, write):
    """A job of a shape, interrupted once its state is saved: the same
    command continues it; a search of another shape does not."""
    rng = random.Random(36)
    intact = rng.randbytes(12 << 20)
    crc, md5 = checksums(intact)
    broken = bytearray(intact)
    broken[(1 << 20) + 5] ^= 0x40
    broken[(1 << 20) + 6] ^= 0x02
    path = write("saved-adjacent", bytes(broken))
    del intact, broken
    operands = [path, crc, md5]
    expected = mpi(1, "--damage", "adjacent", *operands)[:2]
    check(expected[0] == 0 and b"\n0x100005: " in expected[1],
          f"--damage adjacent finds the repair of the large file: status {expected[0]}")
    # Held at the first chunk boundary, with the damage's lane under way.
    state = os.path.join(work, "adjacent.state")
    saved_state = stopped_once_saved(work, "adjacent", ["--damage", "adjacent"], operands,
                                     "--damage adjacent")
    if saved_state is None:
        return
    # Aligned pairs, at the same path: another search, which starts over
    # and leaves no state behind.
    status, out, shown = on_terminal([PAIRMEND_MPI, "--state", state, "--damage", "pair",
                                      *operands])
    check((status, out) == run([PAIRMEND, *operands])[:2] and not CONTINUING.search(shown) and
          not os.path.exists(state),
          f"--damage pair from the state of --damage adjacent: not continued, pairmend's "
          f"output, status {status}", f"stdout {out[:300]!r}\nterminal {shown[-600:]!r}")
    for ranks in (1, 3):
        with open(state, "wb") as f:
            f.write(saved_state)
        if ranks == 1:
            status, out, shown = on_terminal([PAIRMEND_MPI, "--state", state, "--damage",
                                              "adjacent", *operands])
            said = CONTINUING.search(shown)
        else:
            status, out, shown = mpi(ranks, "--state", state, "--damage", "adjacent", *operands)
            said = True
        check((status, out) == expected and said and not os.path.exists(state),
              f"--damage adjacent continued at {ranks} rank(s): the uninterrupted output, "
              f"status {status}{', said on the terminal' if ranks == 1 else ''}, the state "
              f"removed", f"stdout {out[:300]!r}\nstderr {shown[-600:]!r}")


def first_repair_jobs(work, write):
    """--first: the job confirms from the file's end and ends after the
    group that gives the repair, at any number of ranks, printing what
    pairmend prints; all of them where none does; a job interrupted once
    saved continues to the same output at another number of ranks, and its
    state is no state to a job without --first."""
    rng = random.Random(41)
    intact = rng.randbytes(12 << 20)
    crc, md5 = checksums(intact)
    for at, why in (((11 << 20) + 6, "near the end"), ((1 << 20) + 6, "near the start")):
        broken = bytearray(intact)
        broken[at] ^= 0x11
        broken[at + 1] ^= 0x22
        path = write("first-repair", bytes(broken))
        operands = [path, crc, md5]
        expected = run([PAIRMEND, *operands])[:2]
        check(expected[0] == 0 and f"\n{at:#x}: ".encode() in expected[1],
              f"--first, damage {why}: pairmend finds it")
        for ranks in (1, 2, 3):
            status, out, err = mpi(ranks, "--first", *operands)
            check((status, out) == expected,
                  f"--first, damage {why}, {ranks} rank(s): pairmend's output, status {status}",
                  f"stdout {out[:300]!r}\nstderr {err[-600:]!r}")
    # Another MD5: no repair, every group swept, pairmend's output.
    other = [path, crc, "0" * 32]
    expected = run([PAIRMEND, *other])[:2]
    status, out, err = mpi(2, "--first", *other)
    check((status, out) == expected, f"--first, no repair, 2 ranks: pairmend's output, status {status}",
          f"stdout {out[:300]!r}\nstderr {err[-600:]!r}")
    # Interrupted once saved, on one processor so that it is still at work.
    expected = run([PAIRMEND, *operands])[:2]
    state = os.path.join(work, "first.state")
    saved_state = stopped_once_saved(work, "first", ["--first"], operands, "--first")
    if saved_state is None:
        return
    status, out, shown = on_terminal([PAIRMEND_MPI, "--state", state, *operands])
    check((status, out) == expected and not CONTINUING.search(shown),
          f"without --first, from the state of --first: not continued, pairmend's output, "
          f"status {status}", f"stdout {out[:300]!r}\nterminal {shown[-600:]!r}")
    with open(state, "wb") as f:
        f.write(saved_state)
    status, out, shown = on_terminal([PAIRMEND_MPI, "--state", state, "--first", *operands])
    check((status, out) == expected and CONTINUING.search(shown) and not os.path.exists(state),
          f"--first continued at 1 rank: the uninterrupted output, status {status}, said on the "
          f"terminal, the state removed", f"stdout {out[:300]!r}\nterminal {shown[-600:]!r}")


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
        stop = pairmend_stop(operands) if status == 101 else None
        for ranks in (1, 2, 3):
            if stop is not None:
                # Every rank meets the same mistake: rank 0 alone tells it,
                # once, with pairmend's hint, naming no rank.
                got_status, got_out, got_err = mpi_tagged(ranks, *operands)
                same = (got_status == status and got_out == {} and stop[0] == 101 and
                        got_err == {0: job_stop(b"", stop[1], stop[2])} and b"hint: " in stop[2])
            else:
                got_status, got_out, got_err = mpi(ranks, *operands)
                same = got_status == status and got_out == out
                if status == 0:
                    same = same and got_err == err
            check(same, f"{name}, {ranks} rank(s): status {got_status}, as pairmend's {status}")
            if not same:
                print(out[:300], got_out, got_err, sep="\n")

    # Its own command line. The usage line names pairmend-mpi where
    # pairmend's names pairmend: it is read by whoever started
    # pairmend-mpi, and would otherwise send them to the other program,
    # and it shows pairmend-mpi's options. Only its text differs: stderr,
    # status 0, no search, as with pairmend.
    # Each text comes once however many ranks run: rank 0 alone writes.
    usage = b"usage: pairmend-mpi [--state PATH] [--damage SHAPE] [--first] infile crc32 md5\n"
    help_pieces = [usage,
                   b"\n  mpirun -np N pairmend-mpi [--state PATH] [--damage SHAPE] [--first] infile crc32 md5\n",
                   b"\n  --first ",
                   b"\n  --damage SHAPE ", b"\nExit status: 0 ", b" 101 "]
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
            check((status, out,
                   err.replace(b"pairmend ", b"pairmend-mpi [--state PATH] [--damage SHAPE] [--first] ", 1)) ==
                  (0, b"", usage),
                  f"{name}: pairmend's usage line but for the name and options, status {status}")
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

    # --state PATH before the operands, or --state=PATH; -- ends the
    # options. Whatever is left must be three operands; a missing or empty
    # value, or a second --state, is the usage line. A search here is too
    # short to save anything, and its state, if any, is gone at its end.
    state = os.path.join(work, "options.state")
    searched = run([PAIRMEND, path, crc, md5])
    for name, arguments, searches in [
        ("--state PATH", ["--state", state, path, crc, md5], True),
        ("--state=PATH", ["--state=" + state, path, crc, md5], True),
        ("--state PATH, then --", ["--state", state, "--", path, crc, md5], True),
        ("--state PATH, then a file named --help", ["--state", state, "--help", crc, md5], True),
        ("--state PATH, then -- and a file named --help",
         ["--state", state, "--", "--help", crc, md5], True),
        ("--state alone", ["--state"], False),
        ("--state PATH without operands", ["--state", state], False),
        ("--state without its value before the operands", ["--state", path, crc, md5], False),
        ("--state= with an empty value", ["--state=", path, crc, md5], False),
        ("--state with an empty value", ["--state", "", path, crc, md5], False),
        ("--state twice", ["--state", state, "--state=" + state, path, crc, md5], False),
        ("--state after the operands", [path, crc, md5, "--state", state], False),
        ("--state after --: an operand", ["--", "--state", state, path, crc, md5], False),
        ("--state PATH --help: an operand, so the usage line", ["--state", state, "--help"], False),
        ("--state PATH --version", ["--state", state, "--version"], False),
    ]:
        for ranks in (1, 2):
            got = mpi(ranks, *arguments, cwd=work)
            expected = (0, searched[1], b"") if searches else (0, b"", usage)
            check(got == expected and not os.path.exists(state),
                  f"{name}, {ranks} rank(s): {'searched' if searches else 'the usage line'}, "
                  f"status {got[0]}", f"stdout {got[1][:300]!r}\nstderr {got[2][-400:]!r}")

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
    check(status == 101 and out == b"" and b"pairmend-mpi: rank 1 on " in err and
          b"cannot read" in err, f"rank 1 cannot read its file: status {status}, rank 1 named")

    # The ranks compare the operands' values, not their texts.
    status, out, err = run([MPIEXEC, *PREFLAGS, NP, "1", PAIRMEND_MPI, path, crc, md5, ":",
                            NP, "1", PAIRMEND_MPI, path, "+" + crc.upper(), md5.upper()])
    check(status == 0 and out == run([PAIRMEND, path, crc, md5])[1],
          f"the same values written otherwise on another rank: status {status}")

    # A rank killed while the confirmation runs: every rank is held at its
    # first chunk boundary.
    big = rng.randbytes(16 << 20)
    big_crc, big_md5 = checksums(big)
    big_path = write("big", damaged(big, (12 << 20) + 6, 0x0101))
    del big
    # Its marker names this run of the test, so that another run beside it
    # cannot be the one whose rank is killed.
    held = os.path.join(work, "rank-killed.held")
    marker = f"{os.getpid()}-rank-killed"
    proc = subprocess.Popen([MPIEXEC, *PREFLAGS, NP, "2", PAIRMEND_MPI, big_path, big_crc, big_md5],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(ENV, PAIRMEND_TEST_JOB=marker,
                                     PAIRMEND_TEST_HOLD=hold("sweep", 1, held)))
    first = proc.stdout.readline()
    killed = False
    rank = job_ranks(marker).get(1) if wait_for_file(held, proc) else None
    if rank is not None:
        os.kill(rank, signal.SIGKILL)
        killed = True
    rest, err = proc.communicate(timeout=300)
    os.remove(held)
    check(killed and first.startswith(b"checking md5 for ") and proc.returncode != 0 and rest == b""
          and b"rank 1" in err,
          f"a rank killed during the confirmation: status {proc.returncode}, "
          f"output after the count line {rest[:80]!r}")

    uneven_stops(work, write)
    binding_note(work, write)
    damage_shapes(work, write, rng)
    saved_jobs(work, write, small_path, small_crc, small_md5)
    saved_damage_job(work, write)
    first_repair_jobs(work, write)

    shutil.rmtree(work)
    return exit_status()


if __name__ == "__main__":
    sys.exit(main())
