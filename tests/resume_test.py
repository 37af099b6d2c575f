#!/usr/bin/env python3
"""pairmend-apply's saved searches, end to end on Linux, or (with --runner
wine) its .exe under Wine, built with tests: it saves at every chunk
boundary, and its run can be held at a chosen point (platform/test_hold.h),
with the state folder in a scratch folder ($XDG_STATE_HOME; under Wine,
the prefix's local application data). On a damaged file of a few chunks,
with each interrupt and kill made while the run is held where the case
needs it, so that no case depends on the machine's speed:

  - interrupted (SIGINT, SIGTERM, SIGHUP) while the file is read for its
    CRC-32, and at a chunk boundary early and late in the sweep: it ends by
    that signal, with the state of that boundary saved, and none before
    the sweep; the same command then prints what an uninterrupted run
    prints, writes the same copy, and leaves the state folder empty;
  - killed (SIGKILL) again and again at moments drawn over an
    uninterrupted run's measured time, saves included, and once held past
    a save: the state is always whole (its checksum holds) or absent, and
    the run that follows still ends as an uninterrupted one;
  - continued on one processor after being saved on two;
  - a state that is corrupt, cut short, or another job's under its name:
    ignored, and the output is the same;
  - the file changed (same length and time, other bytes) between runs:
    the state is not used, and the output is the new file's;
  - a state folder that cannot be made: the run is unaffected, and says
    nothing where standard error is no terminal;
  - two runs of one search at once, the second run whole while the first
    holds the lock: both print the same, one saves;
  - a run whose copy was not written (its folder removed during the
    search; an interrupt while it is written): its search stays saved,
    over, with the repair, and the same command with another -o writes the
    copy without confirming the candidates again;
  - the file changed while the run is held in its sweep: the fatal stop
    leaves its state and no lock (nor does an interrupt, above);
  - --no-save leaves no state; --forget removes one, and says there is
    none the second time, removing a lock left without its state.

Under Wine, an interrupt is Wine's: SIGINT becomes a console's Ctrl-C,
whose handler saves, and the process ends with Windows's status for it;
the processor count, the signals before the sweep and the state folder
named by a variable are Linux's and left out.

With --brief (the sanitized builds and Wine, where every run is slow),
one signal, two kills and one untrusted state: the same paths, fewer
times.

Usage: resume_test.py [--brief] [--runner wine] PAIRMEND_APPLY MIB (the
file's size)
"""
import hashlib
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from script_checks import check, damaged, exit_status, hold, signal_pending, wait_for_file

args = sys.argv[1:]
BRIEF = args[0] == "--brief"
if BRIEF:
    args = args[1:]
RUNNER = []
if args[0] == "--runner":
    RUNNER, args = [args[1]], args[2:]
APPLY, MIB = args[0], int(args[1])
ROOT = tempfile.mkdtemp()
STATE_HOME = os.path.join(ROOT, "state")
ENV = dict(os.environ, XDG_STATE_HOME=STATE_HOME, WINEDEBUG="-all")
ENV.pop("PAIRMEND_TEST_HOLD", None)
if RUNNER:
    local = subprocess.run([*RUNNER, "cmd", "/c", "echo", "%LOCALAPPDATA%"], env=ENV,
                           capture_output=True, text=True).stdout.strip()
    STATE_HOME = subprocess.run(["winepath", "-u", local], env=ENV, capture_output=True,
                                text=True).stdout.strip()
    ROOT_AS_SEEN = subprocess.run(["winepath", "-w", ROOT], env=ENV, capture_output=True,
                                  text=True).stdout.strip()
STATES = os.path.join(STATE_HOME, "pairmend")

CHUNK = 4 << 20  # the sweep's chunk: its boundaries are where a run holds and saves
LENGTH = MIB << 20
assert LENGTH % CHUNK == 0 and LENGTH >= 5 * CHUNK
rng = random.Random(26)
DATA = rng.randbytes(LENGTH)
OFFSET = (LENGTH // 3 * 2) & ~1
BROKEN = damaged(DATA, OFFSET, 0x0404)
CRC, MD5 = f"{zlib.crc32(DATA):08x}", hashlib.md5(DATA).hexdigest()
LATE = LENGTH - CHUNK  # the last boundary before the end

# Where a record's key ends: after the magic (8), the version (4) and the
# key (59: its shapes of damage and its order, a byte each); its first
# point (its position, 8 bytes) follows the count of points (8).
KEY_END = 8 + 4 + 59
FIRST_POINT = KEY_END + 8


def as_seen(path):
    """A path under ROOT as the program sees it."""
    if not RUNNER:
        return path
    return ROOT_AS_SEEN + "\\" + os.path.relpath(path, ROOT).replace("/", "\\")


def make_case(name, content=None):
    folder = os.path.join(ROOT, name)
    os.mkdir(folder)
    with open(os.path.join(folder, "disc.img"), "wb") as f:
        f.write(BROKEN if content is None else content)
    os.utime(os.path.join(folder, "disc.img"), (1_000_000_000, 1_000_000_000))
    return folder


def start(folder, *extra, env=ENV, prefix=(), held=None, md5=MD5, save_held=False):
    """Starts the command in `folder`; `held`, a (point, count), holds it
    there, and its marker is folder/held; `save_held` holds the saver's
    thread before its first write too (marker folder/save-held), so that
    nothing but an interrupt saves."""
    if held:
        holds = [hold(*held, marker(folder), as_seen)]
        if save_held:
            holds.append(hold("save", 1, os.path.join(folder, "save-held"), as_seen))
        env = dict(env, PAIRMEND_TEST_HOLD=";".join(holds))
    return subprocess.Popen([*prefix, *RUNNER, APPLY, *extra, "disc.img", CRC, md5], cwd=folder,
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def marker(folder):
    return os.path.join(folder, "held")


def finish(proc):
    out, err = proc.communicate(timeout=600)
    return proc.returncode, out.decode().replace("\r\n", "\n"), err.decode().replace("\r\n", "\n")


def ended_by(status, sig):
    """Whether a run ended by the interrupt: by the signal itself on Linux;
    under Wine, with any status, as long as it ended."""
    return status is not None if RUNNER else status == -sig


def run(folder, *extra, env=ENV, prefix=()):
    return finish(start(folder, *extra, env=env, prefix=prefix))


def states():
    """The state folder's files but for locks."""
    if not os.path.isdir(STATES):
        return []
    return sorted(n for n in os.listdir(STATES) if not n.endswith(".lock"))


def locks():
    """The state folder's locks."""
    if not os.path.isdir(STATES):
        return []
    return sorted(n for n in os.listdir(STATES) if n.endswith(".lock"))


def record():
    """The one state's bytes, or None."""
    names = [n for n in states() if n.endswith(".sweep")]
    if len(names) != 1:
        return None
    try:
        with open(os.path.join(STATES, names[0]), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def whole(data):
    return data is not None and len(data) > 16 and hashlib.md5(data[:-16]).digest() == data[-16:]


def position(data):
    return struct.unpack_from("<Q", data, FIRST_POINT)[0] if data and whole(data) else 0


def over(data):
    """Of a whole record: whether its search is over, with the offsets of
    its matches; None where it is not whole."""
    if not whole(data):
        return None
    at = KEY_END
    points = struct.unpack_from("<Q", data, at)[0]
    at += 8 + 28 * points
    lanes = struct.unpack_from("<Q", data, at)[0]
    at += 8 + 32 * lanes + 8 + 16  # the lanes, the window and the group
    complete = data[at]
    matches = struct.unpack_from("<Q", data, at + 1)[0]
    offsets = [struct.unpack_from("<Q", data, at + 9 + 16 * i)[0] for i in range(matches)]
    return complete == 1, offsets


def wait_for_position(proc, at_least):
    """Waits until the saved state has passed `at_least` bytes; False where
    the run ended first."""
    while proc.poll() is None:
        if position(record()) >= at_least:
            return True
        time.sleep(0.01)
    return position(record()) >= at_least


def wait_for_states(proc, count):
    """Waits until the state folder holds `count` states; False where the
    run ended first."""
    while proc.poll() is None:
        if len([n for n in states() if n.endswith(".sweep")]) >= count:
            return True
        time.sleep(0.01)
    return False


def clear_states():
    # The program's folder alone: under Wine its parent is the prefix's.
    shutil.rmtree(STATES, ignore_errors=True)


def repaired(folder):
    path = os.path.join(folder, "disc.img.repaired")
    with open(path, "rb") as f:
        same = f.read() == DATA
    os.remove(path)
    return same


def reference_run():
    """What an uninterrupted run prints, and how long it took."""
    folder = make_case("reference")
    began = time.monotonic()
    reference = run(folder)
    took = time.monotonic() - began
    check(reference[0] == 0 and reference[1].startswith(f"0x{OFFSET:x}: ") and reference[2] == "" and
          states() == [] and repaired(folder),
          f"an uninterrupted run on {MIB} MiB ({took:.2f} s): the repair, the copy, status 0, "
          f"nothing left saved", str(reference))
    return reference, took


REFERENCE = None
REFERENCE_SECONDS = None  # how long it took


def continued(folder, what):
    """Runs the same command again: it must end as the reference did, with
    the state folder empty."""
    got = run(folder)
    check(got == REFERENCE and repaired(folder) and states() == [] and
          (not os.path.isdir(STATES) or os.listdir(STATES) == []),
          f"{what}: continued to the same output and copy, the state folder empty afterwards",
          f"{got}\n{os.listdir(STATES) if os.path.isdir(STATES) else None}")


def stopped_at(name, at, sig=signal.SIGINT, extra=(), save_held=False):
    """A case whose run was held at the first chunk boundary at or past
    `at` and sent `sig` there: its folder, whether it was held, its status,
    output and standard error. With `save_held`, the saver's thread was held before its
    first write, and no state was on the disk when the signal came."""
    folder = make_case(name)
    proc = start(folder, *extra, held=("sweep", at), save_held=save_held)
    reached = wait_for_file(marker(folder), proc)
    if save_held:
        reached = reached and wait_for_file(os.path.join(folder, "save-held"), proc) and \
            states() == []
    proc.send_signal(sig)
    status, out, err = finish(proc)
    return folder, reached, status, out, err


def interrupted_at_points():
    for sig in (signal.SIGINT,) if RUNNER or BRIEF else (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        # Early, only the interrupt can have saved: the saver's own first
        # write is held back.
        for when, at in (("early", 1), ("late", LATE)):
            clear_states()
            folder, reached, status, out, err = stopped_at(f"{sig.name}-{when}", at, sig,
                                                           save_held=when == "early")
            after = record()
            check(reached and ended_by(status, sig) and out == "" and err == "" and whole(after) and
                  position(after) >= at and locks() == [],
                  f"{sig.name} {when} in the sweep: ends by it, saying nothing off a terminal, its "
                  f"state saved at {position(after)} of {LENGTH}, at or past {at}, no lock left",
                  f"status {status}, held {reached}\n{err}{locks()}")
            continued(folder, f"{sig.name} {when}")
    if RUNNER:
        return
    # Before the sweep: the file is still being read for its CRC-32.
    clear_states()
    folder = make_case("before")
    proc = start(folder, held=("read", 1))
    reached = wait_for_file(marker(folder), proc)
    proc.send_signal(signal.SIGINT)
    status, _, _ = finish(proc)
    check(reached and status == -signal.SIGINT and states() == [] and locks() == [],
          "SIGINT while the file is read for its CRC-32: ends by it, nothing saved, no lock left",
          f"status {status}, held {reached}, {states()} {locks()}")


def check_after_kill(folder):
    """What a kill may leave: a whole state or none, and a temporary file
    beside it (a kill in the middle of a save), never a part of it. Returns
    the state's bytes."""
    # A run that ended before its kill wrote its copy: the next one must
    # not find it.
    copy = os.path.join(folder, "disc.img.repaired")
    if os.path.exists(copy):
        os.remove(copy)
    data = record()
    check(data is None or whole(data), "SIGKILL: the state is whole or absent",
          f"{len(data or b'')} bytes")
    for name in [n for n in states() if n.endswith(".tmp")]:
        os.remove(os.path.join(STATES, name))
    return data


def killed_at_any_moment():
    clear_states()
    folder = make_case("killed")
    moments = random.Random(7)
    kills = 2 if BRIEF else 6
    for _ in range(kills):
        proc = start(folder)
        time.sleep(moments.uniform(0.1, 1.0) * REFERENCE_SECONDS)
        proc.kill()
        finish(proc)
        check_after_kill(folder)
    # And once where a save has certainly been made: held half-way, once
    # the state of that boundary is on the disk. A kill that came once the
    # search was over left its repair saved, from which no run sweeps.
    if (over(record()) or (False,))[0]:
        clear_states()
    proc = start(folder, held=("sweep", LENGTH // 2))
    reached = wait_for_file(marker(folder), proc) and wait_for_position(proc, LENGTH // 2)
    proc.kill()
    finish(proc)
    os.remove(marker(folder))
    data = check_after_kill(folder)
    check(reached and position(data) >= LENGTH // 2,
          "SIGKILL held half-way: the state saved there is left", f"at {position(data)}")
    continued(folder, f"killed {kills + 1} times")


def another_shape():
    # Saved on two processors, continued on one (Linux's taskset).
    if shutil.which("taskset") is None or len(os.sched_getaffinity(0)) < 2:
        print("skip  another number of processors: taskset or a second processor missing")
        return
    clear_states()
    folder, reached, status, _, _ = stopped_at("shape", LENGTH // 3)
    check(reached and whole(record()), "saved on two processors", f"status {status}")
    got = run(folder, prefix=("taskset", "-c", "0"))
    check(got == REFERENCE and repaired(folder) and states() == [],
          "continued on one processor: the same output", str(got))


def a_state_stopped_early(name):
    """A case stopped once its state passed a quarter of the file, and its
    state's path."""
    clear_states()
    folder, _, _, _, _ = stopped_at(name, LENGTH // 4)
    names = [n for n in states() if n.endswith(".sweep")]
    return folder, os.path.join(STATES, names[0]) if names else None


def states_not_to_trust():
    def flipped(data):
        out = bytearray(data)
        out[len(out) // 2] ^= 0x01
        return bytes(out)

    def foreign(_data):
        # A whole state of another search (another target MD5) under this
        # search's name, saved while that run is held.
        other = make_case("foreign-source")
        proc = start(other, held=("sweep", 1), md5="0" * 32)
        saved = wait_for_file(marker(other), proc) and wait_for_states(proc, 2)
        proc.kill()
        finish(proc)
        mine = [n for n in states() if n.endswith(".sweep") and os.path.join(STATES, n) != path]
        check(saved and len(mine) == 1, "another search's state, saved while it was held")
        with open(os.path.join(STATES, mine[0]), "rb") as f:
            return f.read()

    cases = (("a corrupt", flipped), ("a cut short", lambda d: d[: len(d) // 2]),
             ("an empty", lambda d: b""), ("another search's", foreign))
    for what, change in cases[:1] if BRIEF else cases:
        folder, path = a_state_stopped_early(what.replace(" ", "-").replace("'", ""))
        if path is None:
            check(False, f"{what} state: the first run saved one")
            continue
        with open(path, "rb") as f:
            data = f.read()
        replacement = change(data)
        with open(path, "wb") as f:
            f.write(replacement)
        got = run(folder)
        left = [n for n in states() if n.endswith(".sweep") and os.path.join(STATES, n) == path]
        check(got == REFERENCE and repaired(folder) and left == [],
              f"{what} state: ignored, the same output, and no longer there", str(got))


def file_changed_between_runs():
    folder, path = a_state_stopped_early("changed")
    # Other bytes in a pair, the same length and time of change: the CRC-32
    # differs, so the state is not this file's.
    other = damaged(BROKEN, 1000, 0x0101)
    with open(os.path.join(folder, "disc.img"), "wb") as f:
        f.write(other)
    os.utime(os.path.join(folder, "disc.img"), (1_000_000_000, 1_000_000_000))
    got = run(folder)
    check(got[0] == 1 and got[1] == "" and "no repair found" in got[2] and
          path is not None and os.path.exists(path),
          "the file changed between runs: its state is not used (the changed file has no single "
          "repair), and the other file's state stays for its own run", str(got))


def changed_while_read():
    # Other bytes of the same length, written while the run is held at its
    # first boundary: a fatal stop, which leaves the state of that boundary
    # and no lock.
    clear_states()
    folder = make_case("changed-while-read")
    proc = start(folder, held=("sweep", 1))
    reached = wait_for_file(marker(folder), proc) and wait_for_states(proc, 1)
    with open(os.path.join(folder, "disc.img"), "r+b") as f:
        f.write(bytes(b ^ 0xFF for b in BROKEN[:CHUNK]) * (LENGTH // CHUNK))
    os.remove(marker(folder))
    status, out, err = finish(proc)
    check(reached and status == 101 and "file changed while it was read" in err and
          len(states()) == 1 and locks() == [],
          "the file changed while it was read: the fatal stop leaves its state and no lock",
          f"status {status}, held {reached}\n{out}{err}{states()} {locks()}")


def a_folder_that_cannot_be_made():
    clear_states()
    blocker = os.path.join(ROOT, "blocker")
    with open(blocker, "wb") as f:
        f.write(b"a file where the state folder would go")
    folder = make_case("no-folder")
    got = run(folder, env=dict(ENV, XDG_STATE_HOME=blocker))
    check(got == REFERENCE and repaired(folder), "a state folder that cannot be made: the same "
          "output, nothing said off a terminal", str(got))


def two_runs_at_once():
    # The first holds the lock, held at its first boundary, while the
    # second runs from start to end; then the first goes on.
    clear_states()
    folder = make_case("twice")
    first = start(folder, "-o", "first.img", held=("sweep", 1))
    held = wait_for_file(marker(folder), first) and wait_for_position(first, 1)
    b = finish(start(folder, "-o", "second.img"))
    left_by_second = states()
    os.remove(marker(folder))
    a = finish(first)
    ok = a[0] == b[0] == 0 and a[1].splitlines()[0] == b[1].splitlines()[0] == REFERENCE[1].splitlines()[0]
    for name in ("first.img", "second.img"):
        with open(os.path.join(folder, name), "rb") as f:
            ok = ok and f.read() == DATA
    check(held and ok and len(left_by_second) == 1 and states() == [],
          "two runs of one search at once: both repair, the second leaves the first's state, "
          "nothing left at the end", f"{a}\n{b}\n{left_by_second} {states()}")


def copies_that_failed():
    """The first run finds the repair but does not write its copy: the
    folder of its -o is removed while the run is held at its last chunk
    boundary, past the checks before the search; or (on Linux) it is
    interrupted while the copy is written. Its search stays saved, over,
    with the repair. The same command with another -o then writes the copy
    at once: held before the saver's first write, which a run that
    confirms the candidates makes at its first chunk boundary (a test
    build saves at every one), it never gets there."""
    def folder_removed(folder):
        out = os.path.join(folder, "out")
        os.mkdir(out)
        proc = start(folder, "-o", "out/x.img", held=("sweep", LATE))
        reached = wait_for_file(marker(folder), proc)
        shutil.rmtree(out)
        os.remove(marker(folder))
        status, stdout, err = finish(proc)
        return (reached and status == 3 and stdout == REFERENCE[1].splitlines(True)[0] and
                err.startswith("cannot write 'out/x.img': ") and err.endswith("; nothing written\n"),
                f"status {status}, held {reached}\n{stdout}{err}")

    def interrupted(folder):
        proc = start(folder, held=("copy", CHUNK))
        reached = wait_for_file(marker(folder), proc)
        proc.send_signal(signal.SIGINT)
        while signal_pending(proc.pid, signal.SIGINT):
            time.sleep(0.01)
        os.remove(marker(folder))
        status, stdout, err = finish(proc)
        return (reached and status == -signal.SIGINT and
                sorted(os.listdir(folder)) == ["disc.img"] and
                stdout == REFERENCE[1].splitlines(True)[0],
                f"status {status}, held {reached}\n{stdout}{err}{os.listdir(folder)}")

    cases = [("the copy's folder removed", folder_removed)]
    if not RUNNER:
        cases.append(("interrupted while the copy is written", interrupted))
    for what, first_run in cases:
        clear_states()
        folder = make_case(what.replace(" ", "-").replace("'", ""))
        failed, detail = first_run(folder)
        left = over(record())
        check(failed and left == (True, [OFFSET]),
              f"{what}: no copy, and the search saved as over, with its repair", f"{detail}\n{left}")
        proc = start(folder, "-o", "second.img", held=("save", 1))
        while proc.poll() is None and not os.path.exists(marker(folder)):
            time.sleep(0.01)
        swept = os.path.exists(marker(folder))
        if swept:
            os.remove(marker(folder))
        got = finish(proc)
        with open(os.path.join(folder, "second.img"), "rb") as f:
            same = f.read() == DATA
        check(not swept and got == (0, REFERENCE[1].replace("disc.img.repaired", "second.img"), "") and
              same and states() == [],
              f"{what}: the same command with another -o writes the copy without confirming the "
              f"candidates again, and the state goes", f"swept {swept}\n{got}\n{states()}")


def no_save_and_forget():
    clear_states()
    folder, reached, status, out, err = stopped_at("no-save", CHUNK, extra=("--no-save",))
    check(reached and ended_by(status, signal.SIGINT) and states() == [] and out == err == "",
          "--no-save: interrupted past its first boundaries, nothing saved, nothing said off a "
          "terminal", f"status {status}, held {reached}, {states()}\n{out}{err}")

    folder, path = a_state_stopped_early("forget")
    got = subprocess.run([*RUNNER, APPLY, "--forget", "disc.img", CRC, MD5], cwd=folder, env=ENV,
                         capture_output=True, text=True)
    check(path is not None and got.returncode == 0 and got.stdout.startswith("removed the saved search '") and
          os.listdir(STATES) == [], "--forget: the state and its lock removed", got.stdout + got.stderr)
    # A lock left without its state, as a run killed before its first save
    # leaves one.
    with open(path + ".lock", "wb"):
        pass
    got = subprocess.run([*RUNNER, APPLY, "--forget", "disc.img", CRC, MD5], cwd=folder, env=ENV,
                         capture_output=True, text=True)
    check(got.returncode == 0 and got.stdout.replace("\r\n", "\n") == "no saved search of this file and these checksums\n" and
          os.listdir(STATES) == [],
          "--forget again: there is none, and the lock left alone goes", got.stdout + got.stderr)


def main():
    global REFERENCE, REFERENCE_SECONDS
    # Under Wine the state folder is the prefix's, where another test may
    # have left states.
    clear_states()
    REFERENCE, REFERENCE_SECONDS = reference_run()
    interrupted_at_points()
    killed_at_any_moment()
    if not RUNNER:
        another_shape()
    states_not_to_trust()
    file_changed_between_runs()
    changed_while_read()
    if not RUNNER:
        a_folder_that_cannot_be_made()
    two_runs_at_once()
    copies_that_failed()
    no_save_and_forget()
    shutil.rmtree(ROOT)
    return exit_status()


if __name__ == "__main__":
    sys.exit(main())
