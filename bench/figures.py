#!/usr/bin/env python3
"""Measures the program's speed figures, each as a ratio against a baseline
timed in the same run on the same machine (these machines are shared, so
only ratios are worth quoting):

  - MD5 lane throughput of each lane kernel on one thread (bytes hashed per
    lane, summed over the lanes) against Md5Context's single stream;
  - each CRC-32 kernel over 1 MiB (in cache) against zlib's crc32;
  - the offset scan on one thread against the plain one-chain walk;
  - the burst scan of `up_to_4` (every shape in one pass) on one thread
    against that aligned scan, in tasks and window by window into one
    list;
  - whole runs on random files of 64 and 256 MiB with one damaged pair
    (several files per size, since the candidates' places vary the work),
    the same for the build without AVX-512 at 64 MiB (or the first size
    asked for), and an intact file of the largest size (its lines to
    /dev/null), against one md5sum pass over the same file: medians of
    alternating runs over all the files, with pairmend's peak resident
    memory beside the file's size;
  - with --mpi, pairmend-mpi on damaged files of 64 and 256 MiB: one rank
    bound to one core against two ranks bound to one core each, the
    speed-up, and the time the cluster model in the README predicts for
    each (from the lane speed and the single MD5 stream measured here);
  - with --ab BINARY, whole runs of this build (A) against another pairmend
    binary (B, say a build of the previous commit) on the same random files
    with one damaged pair (sizes 16, 64 and 256 MiB unless --sizes is
    given, --files per size, --runs per file and binary), alternating A, B,
    A, B: the median wall time of each over all its runs, and A/B. Every
    pair of runs must print the same bytes, or the script stops there.
    --ab-gib adds one pair of runs (A, then B) on a file of 1 GiB;
  - with --memory, the peak of pairmend's resident anonymous memory
    (RssAnon, sampled every 50 ms) and the bytes it read (rchar, from the
    ended run before it is reaped), beside the bound of 64 MiB and 32 bytes
    a candidate: damaged random files of 1 and 4 GiB (--memory-sizes; on two
    cores the 4 GiB one takes tens of minutes), a sparse damaged file of
    64 GiB stopped 20 s after its count line (once the sweep is under way),
    and an intact random file of 1 GiB, whose bound is 80 MiB. The files go
    to a temporary folder under /tmp, which needs room for the largest.

  - with --devices, the rates pairmend-apply --devices measures (lane-bytes
    per second: the processor's lane kernel on every core, and each OpenCL
    device, here PoCL on the same cores), medians of --runs, each device
    against the processor's lanes; a whole run of the opencl build (every
    batch through OpenCL) against the release build on a damaged 16 MiB
    file; and, where oclgrind is installed, the device kernel's
    instructions per 64-byte block per work-item, from oclgrind's counts
    (its LLVM instructions, summed over every launch of a --devices run
    under it, over the blocks compressed), against MD5's 64 steps. Before
    those, bench/device_runs sweeps shared with PoCL's devices: 4 workers
    and a 1-thread device on a fifth core against the 4 workers alone, and
    two 1-thread devices (lanes off) against one of them, medians of
    alternating runs, where the machine has the cores.

  - with --shapes, pairmend-apply --no-save --damage SHAPE on a random file
    damaged in that shape (an aligned pair, and bytes 5 and 6, in 256 MiB;
    3 bytes from an odd offset in 16 MiB; 4 in 1 MiB: each confirmation
    about 2^39 lane-bytes, some 11 s on 7 cores) against --damage pair on
    the same file, with the candidates that bench/shape_runs counts; that
    harness's estimate of the confirmation (estimate_shape's work at
    Search::rate, timed after the count, and at the rate timed after the
    pairs' search, by which pairmend-apply widens) against the confirmation
    it measured, held to 1.5x on runs over 10 s; runs with no --damage on a
    4 MiB file whose bytes 5 and 6 are changed and on a 1 MiB file with 4
    bytes changed from an odd offset, how many of them mended it, against
    --damage pair (no repair) and --damage of its shape; and copies of a
    PDF and a shared library of odd length from the system (libc.so.6 less
    its last byte where no library is odd), 1 or 2 bytes changed with dd,
    the last byte or two among them, mended by pairmend-apply with no
    --damage and compared with the original by cmp: the commands and what
    they printed after the table. Medians of --runs; the load average
    beside them.

  - with --first-repair, pairmend-apply (confirmation from the file's end,
    stopped after the group that confirms the repair) against
    pairmend-apply --all, on random files of 1 GiB (--first-sizes, in GiB;
    --all costs about L^2/262144 lane-bytes, so 4 GiB takes 16 times as
    long) with one aligned pair damaged at 5%, 25%, 50%, 75% and 95% of the
    length: the lane-bytes hashed (bench/first_runs: its counter against
    what --all's sweep counts on the same candidates; ideal (1-p)^2, plus
    the groups' overshoot); whole runs of the two alternating (--no-save,
    the copy into a folder of its own, removed after each), with the fixed
    costs beside them (first_runs's stages: the first read, the scan, the
    file's MD5 states, the copy written and read back) and the bytes each
    read (rchar) against the length; the plan's estimate (every group,
    likely) against the confirmation first_runs measured; and the mean over
    uniformly placed damage, by the trapezoid rule over 0..1 on the 5
    points and the ends (0: ratio 1, 1: ratio 0). --first-all-once runs
    --all on the 50% file alone, the baseline of every point's whole run.
    A markdown table, after the others.

  - with --check, pairmend-check on a random file of 1 GiB in a PAR2 set of
    2,000 slices (made by par2 create, its index alone), damaged in 1, 10
    and 100 slices (one byte each, at random): against pairmend-apply on the
    same file damaged in one pair, from the file's CRC-32 and MD5, and
    against one md5sum pass over it, and with --dry-run (the one read
    that finds the damaged slices, alone); and a DAT of 50 random files of 20 MiB,
    5 of them damaged in one pair, against md5sum over the 50 files. The
    copies go to a folder of their own, removed after each run; medians of
    --runs, alternating.

--ab, --memory, --devices, --shapes, --first-repair and --check run only what they name, alone or
together (and with --mpi if that is named too); without them, --skip-micro
and --skip-whole leave out the first figures or the whole runs.

Usage: bench/figures.py [--runs N] [--files N] [--sizes 64,256] [--skip-micro] [--skip-whole] [--mpi]
                        [--ab BINARY [--ab-gib]] [--memory [--memory-sizes 1,4]] [--devices]
                        [--shapes] [--first-repair [--first-sizes 1,4] [--first-all-once]]
                        [--check]
It builds the release preset first, and the no-avx512 and bench presets
for the whole runs and first figures (mpi with --mpi, opencl and bench with
--devices, bench with --shapes and --first-repair for their harnesses).
"""
import argparse
import hashlib
import json
import os
import random
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
GIB = 1 << 30
PIECE = 64 * MIB


def build(presets):
    for preset in presets:
        subprocess.run(["cmake", "--preset", preset], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", preset], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)


def google_benchmark(binary, pattern):
    """Median bytes/s or items/s of each benchmark matching pattern."""
    out = subprocess.run(
        [os.path.join(ROOT, "build/bench/bench", binary), f"--benchmark_filter={pattern}",
         # Repetitions of the benchmarks interleaved, so that a slow spell of
         # the shared machine falls on both sides of a ratio.
         "--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true",
         "--benchmark_report_aggregates_only=true",
         "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median" or b.get("error_occurred"):
            continue
        rate = b.get("bytes_per_second") or b.get("items_per_second")
        rates[b["run_name"]] = rate
    return rates


def micro_figures(speeds):
    rows = []
    md5 = google_benchmark("md5_bench", "Md5Lanes|Md5Context/1048576")
    base = md5.get("BM_Md5Context/1048576")
    speeds["md5"] = base
    speeds["lanes"] = max(rate for name, rate in md5.items() if name.startswith("BM_Md5Lanes/"))
    for name, rate in sorted(md5.items()):
        if name.startswith("BM_Md5Lanes/"):
            rows.append((f"MD5 lanes {name.split('/')[1]}, one thread", f"{rate / 1e9:.2f} GB/s",
                         f"{rate / base:.1f}x Md5Context ({base / 1e9:.2f} GB/s)"))
    crc = google_benchmark("crc32_bench", "/1048576$")
    zlib_rate = crc.get("BM_crc32_zlib/1048576")
    for name, rate in sorted(crc.items()):
        if name.startswith("BM_crc32/") and zlib_rate:
            rows.append((f"CRC-32 {name.split('/')[1]}, 1 MiB", f"{rate / 1e9:.2f} GB/s",
                         f"{rate / zlib_rate:.1f}x zlib ({zlib_rate / 1e9:.2f} GB/s)"))
    scan = google_benchmark("search_bench", "Scan")
    new, old = scan.get("BM_ScanOneThread"), scan.get("BM_ScanOneChainWalk")
    if new and old:
        rows.append(("scan, one thread", f"{new / 1e9:.2f} G offsets/s",
                     f"{new / old:.1f}x one-chain walk ({old / 1e9:.2f} G offsets/s)"))
    # The burst scan's benchmarks match "Scan" too: interleaved with the
    # aligned scan's in the one run above.
    for name, label in (("BM_BurstScanOneThread/3", "burst scan, every shape, one thread"),
                        ("BM_BurstScanWindows/1/real_time", "the same, windows of 1 Mi into one list")):
        rate = scan.get(name)
        if rate and new:
            rows.append((label, f"{rate / 1e9:.2f} G offsets/s",
                         f"{rate / new:.2f}x aligned scan ({new / 1e9:.2f} G offsets/s)"))
    return rows


def write_damaged(path, length, damage):
    """A random file of `length` bytes and the CRC-32 and MD5 of its random
    bytes, each byte at an offset of `damage` (offset: value) then XORed
    with its value. Written piece by piece, so that a file of several GiB
    needs one piece of this script's memory."""
    crc, md5 = 0, hashlib.md5()
    with open(path, "wb") as f:
        for start in range(0, length, PIECE):
            piece = bytearray(os.urandom(min(PIECE, length - start)))
            crc = zlib.crc32(piece, crc)
            md5.update(piece)
            for offset, value in damage.items():
                if start <= offset < start + len(piece):
                    piece[offset - start] ^= value
            f.write(piece)
    return f"{crc:08x}", md5.hexdigest()


def make_file(path, mib, intact, seed):
    """A random file of `mib` MiB and the CRC-32 and MD5 of its random
    bytes; unless intact, one even pair of them is then changed."""
    rng = random.Random(seed)
    length = mib * MIB
    offset = 2 * rng.randrange(length // 2)
    pattern = rng.randrange(1, 1 << 16)
    damage = {} if intact else {offset: pattern & 0xFF, offset + 1: pattern >> 8}
    return write_damaged(path, length, damage)


def timed(cmd, work):
    """Wall seconds and peak resident KiB of one run, output discarded.
    GNU time starts the command with a plain fork, so the peak is the
    command's own, not this script's (which a vfork would report)."""
    report = os.path.join(work, "time")
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, *cmd],
                                stdout=null, stderr=null).returncode
        wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed: {' '.join(cmd)}")
    with open(report) as f:
        return wall, int(f.read().split()[-1])


def whole_figures(sizes, runs, files):
    release = os.path.join(ROOT, "build/release/pairmend")
    no_avx512 = os.path.join(ROOT, "build/no-avx512/pairmend")
    rows = []
    # (size, intact, binary, label of the build)
    cases = [(mib, False, release, "") for mib in sizes]
    cases.append((64 if 64 in sizes else sizes[0], False, no_avx512, ", built without AVX-512"))
    cases.append((max(sizes), True, release, ""))
    with tempfile.TemporaryDirectory() as work:
        for mib, intact, binary, build_label in cases:
            ours, theirs, peak = [], [], 0
            for seed in range(1 if intact else files):
                path = os.path.join(work, f"{'intact' if intact else 'damaged'}-{mib}-{seed}")
                crc, md5 = make_file(path, mib, intact, mib * 1000 + seed)
                subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)  # into the page cache
                for _ in range(runs):
                    wall, rss = timed([binary, path, crc, md5], work)
                    ours.append(wall)
                    peak = max(peak, rss)
                    theirs.append(timed(["md5sum", path], work)[0])
                os.remove(path)
            label = f"{mib} MiB, {'intact' if intact else 'one damaged pair'}{build_label}"
            a, b = statistics.median(ours), statistics.median(theirs)
            rows.append((label, f"{a:.2f} s", f"{a / b:.1f}x md5sum ({b:.2f} s)"))
            rows.append((f"{label}: peak memory", f"{peak / 1024:.0f} MiB",
                         f"{peak / 1024 / mib:.2f}x the file (read in chunks, never held)"))
    return rows


def sizes(text):
    return [int(s) for s in text.split(",")]


def run_once(cmd):
    """Wall seconds, exit status and standard output of one run."""
    start = time.perf_counter()
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start, done.returncode, done.stdout


def need_space(folder, size):
    free = shutil.disk_usage(folder).free
    if free < size + 256 * MIB:
        sys.exit(f"{folder} has {free // MIB} MiB free; a file of {size // MIB} MiB is needed there")


def ab_figures(other, sizes, runs, files, gib):
    """This build (A) against another pairmend binary (B) on the same damaged
    files, in alternating runs, so that a slow spell of the shared machine
    falls on both; each pair's order swaps (A B, then B A), so that what the
    first of a pair pays (the second finds the other's pages in memory) is
    paid by both alike. Each pair of runs must print the same bytes."""
    a_binary = os.path.join(ROOT, "build/release/pairmend")
    b_binary = os.path.abspath(other)
    cases = [(mib, files, runs) for mib in sizes] + ([(1024, 1, 1)] if gib else [])
    rows = []
    with tempfile.TemporaryDirectory(dir="/tmp", prefix="pairmend-ab-") as work:
        for mib, count, repeats in cases:
            times = ([], [])  # A's, B's
            for seed in range(count):
                need_space(work, mib * MIB)
                path = os.path.join(work, f"damaged-{mib}-{seed}")
                crc, md5 = make_file(path, mib, False, mib * 1000 + seed)
                subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)  # into the page cache
                for run in range(repeats):
                    outputs = []
                    pair = list(zip((a_binary, b_binary), times))
                    for binary, walls in pair if run % 2 == 0 else reversed(pair):
                        wall, status, out = run_once([binary, path, crc, md5])
                        if status != 0:
                            sys.exit(f"failed with status {status}: {binary} {path} {crc} {md5}")
                        walls.append(wall)
                        outputs.append(out)
                    if outputs[0] != outputs[1]:
                        sys.exit(f"A and B print different output for file {seed} of {mib} MiB, "
                                 f"run {run + 1}:\n--- A: {a_binary}\n"
                                 f"{outputs[0].decode(errors='replace')}--- B: {b_binary}\n"
                                 f"{outputs[1].decode(errors='replace')}")
                os.remove(path)
            a, b = statistics.median(times[0]), statistics.median(times[1])
            runs_label = f"{count} file(s) x {repeats} run(s)"
            rows.append((f"A/B {mib} MiB, one damaged pair, {runs_label}", f"A {a:.2f} s",
                         f"{a / b:.2f}x B ({b:.2f} s)"))
    return rows


def proc_fields(pid, name, keys):
    """The named fields of /proc/PID/<name> as integers (status's in KiB);
    those the process no longer has (a zombie's RssAnon) left out."""
    try:
        with open(f"/proc/{pid}/{name}") as f:
            lines = f.read().splitlines()
    except OSError:
        return {}
    fields = {}
    for line in lines:
        key, _, value = line.partition(":")
        if key in keys:
            fields[key] = int(value.split()[0])
    return fields


class CountLine(threading.Thread):
    """Drains a run's standard output, keeping the number on its count line,
    so that the pipe never fills and stalls the run."""

    PREFIX = b"checking md5 for "

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe = pipe
        self.candidates = None
        self.seen = threading.Event()
        self.start()

    def run(self):
        for line in self.pipe:
            if self.candidates is None and line.startswith(self.PREFIX):
                self.candidates = int(line[len(self.PREFIX):].split()[0])
                self.seen.set()


def watch(cmd, count, stop_after=None):
    """Runs cmd, sampling its RssAnon and rchar every 50 ms. With count, its
    output goes through a pipe for the count line; with stop_after, it is
    killed that many seconds after the count line. The peak RssAnon and
    VmHWM in KiB, the candidates (None without count), the last rchar, and
    whether that is the final one, read after the run ended; and the run's
    wall seconds."""
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE if count else null,
                                stderr=subprocess.DEVNULL)
    reader = CountLine(proc.stdout) if count else None
    peak = hwm = rchar = 0
    final = killed = False
    deadline = None
    tick = time.monotonic()
    while True:
        # WNOWAIT leaves the ended run a zombie, whose /proc/PID/io still
        # holds every byte it read, until proc.wait() below reaps it.
        if os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT | os.WNOHANG):
            io = proc_fields(proc.pid, "io", ("rchar",))
            if "rchar" in io:
                rchar, final = io["rchar"], True
            break
        status = proc_fields(proc.pid, "status", ("RssAnon", "VmHWM"))
        peak = max(peak, status.get("RssAnon", 0))
        hwm = max(hwm, status.get("VmHWM", 0))
        rchar = proc_fields(proc.pid, "io", ("rchar",)).get("rchar", rchar)
        if stop_after is not None and reader.seen.is_set():
            if deadline is None:
                deadline = time.monotonic() + stop_after
            elif time.monotonic() >= deadline:
                proc.kill()
                killed = True
                break
        tick += 0.05
        time.sleep(max(0.0, tick - time.monotonic()))
    status = proc.wait()
    wall = time.monotonic() - start
    if reader:
        reader.join()
        proc.stdout.close()
    if not killed and status != 0:
        sys.exit(f"failed with status {status}: {' '.join(cmd)}")
    if stop_after is not None and not killed:
        sys.exit(f"ended before it was stopped: {' '.join(cmd)}")
    return peak, hwm, reader.candidates if reader else None, rchar, final, wall


# The memory a damaged file's run may take: a few chunks of the file, the
# tables and the batches under way, and each candidate's record.
BOUND_BASE = 64 * MIB
BOUND_PER_CANDIDATE = 32
# An intact file's run keeps no candidates: its lines are made as the file
# is read once more.
BOUND_INTACT = 80 * MIB
SPARSE_GIB = 64
SPARSE_SECONDS = 20


def memory_figures(gib_sizes):
    """pairmend's resident anonymous memory and the bytes it reads, sampled
    while it runs: damaged random files of the sizes asked for (GiB; those
    above 1 GiB, whose sweep takes most of an hour on two cores, stopped
    SPARSE_SECONDS into it, as a memory that stays flat by then stays so),
    a sparse damaged file of 64 GiB stopped the same way, and an intact
    random file of 1 GiB, each beside its bound."""
    binary = os.path.join(ROOT, "build/release/pairmend")
    # (label, GiB, kind)
    cases = [(f"{gib} GiB, one damaged pair" + (f", stopped {SPARSE_SECONDS} s into the sweep"
                                                 if gib > 1 else ""), gib, "damaged")
             for gib in gib_sizes]
    cases.append((f"{SPARSE_GIB} GiB sparse, one damaged pair, stopped {SPARSE_SECONDS} s "
                  "into the sweep", SPARSE_GIB, "sparse"))
    cases.append(("1 GiB, intact", 1, "intact"))
    rows = []
    with tempfile.TemporaryDirectory(dir="/tmp", prefix="pairmend-memory-") as work:
        for label, gib, kind in cases:
            path = os.path.join(work, f"{kind}-{gib}")
            length = gib * GIB
            print(f"memory: {label} ...", file=sys.stderr, flush=True)
            if kind == "sparse":
                with open(path, "wb") as f:
                    f.truncate(length)
                    # A pair of nonzero bytes at an even offset in a file of
                    # holes. The operands are arbitrary: about length / 131072
                    # offsets pass the CRC test whatever they are, and the
                    # run is stopped long before its sweep could end.
                    f.seek(length // 3 & ~1)
                    f.write(b"\x5a\xa5")
                if os.stat(path).st_blocks * 512 > 64 * MIB:
                    sys.exit(f"{work} does not keep files sparse")
                crc, md5 = "1badb002", "0123456789abcdef0123456789abcdef"
                # Not read into the page cache: 64 GiB does not fit, and
                # the holes are read without the disk anyway.
            else:
                need_space(work, length)
                crc, md5 = make_file(path, length // MIB, kind == "intact", gib * 3000)
                subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)  # into the page cache
            peak, hwm, candidates, rchar, final, wall = watch(
                [binary, path, crc, md5], count=kind != "intact",
                stop_after=SPARSE_SECONDS if kind == "sparse" or gib > 1 else None)
            os.remove(path)
            if kind == "intact":
                bound = BOUND_INTACT
                bound_label = f"{BOUND_INTACT // MIB} MiB"
                label += f" ({length // 2} candidates, every pair; its lines to /dev/null)"
            else:
                candidates = candidates or 0
                bound = BOUND_BASE + BOUND_PER_CANDIDATE * candidates
                bound_label = (f"{bound / MIB:.1f} MiB = {BOUND_BASE // MIB} MiB + "
                               f"{BOUND_PER_CANDIDATE} B x {candidates} candidates")
            if kind == "sparse" or gib > 1:
                read = f"stopped after reading {rchar / length:.2f}x its length"
            elif final:
                read = f"rchar {rchar / length:.3f}x its length"
            else:
                read = f"rchar {rchar / length:.3f}x its length (last sample; may miss the last reads)"
            rows.append((f"memory, {label}: peak RssAnon", f"{peak / 1024:.1f} MiB",
                         f"{peak * 1024 / bound:.2f}x its bound {bound_label}; "
                         f"VmHWM {hwm / 1024:.1f} MiB; {read}; length {length} bytes; "
                         f"ran {wall:.1f} s"))
    return rows


def cluster_model(length, cores, lane_speed, md5_speed):
    """Seconds for a random file of `length` bytes with one damaged pair:
    about length**2 / 262144 bytes of MD5 lanes shared by the cores, after
    the steps every rank makes alone, of which the single MD5 stream over
    the file is the longest."""
    return length * length / 262144 / (lane_speed * cores) + length / md5_speed


def mpi_figures(runs, speeds):
    binary = os.path.join(ROOT, "build/mpi/pairmend-mpi")
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    rows = []
    with tempfile.TemporaryDirectory() as work:
        for mib in (64, 256):
            path = os.path.join(work, f"mpi-{mib}")
            crc, md5 = make_file(path, mib, False, mib * 7000)
            subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
            times = {1: [], 2: []}
            for _ in range(runs):
                for ranks in (1, 2):
                    cmd = ["mpirun", "--bind-to", "core", "-np", str(ranks), binary, path, crc, md5]
                    start = time.perf_counter()
                    with open(os.devnull, "wb") as null:
                        subprocess.run(cmd, stdout=null, stderr=null, env=env, check=True)
                    times[ranks].append(time.perf_counter() - start)
            one, two = statistics.median(times[1]), statistics.median(times[2])
            for ranks, t in ((1, one), (2, two)):
                if "lanes" in speeds:
                    model = cluster_model(mib * MIB, ranks, speeds["lanes"], speeds["md5"])
                    predicted = f", model {model:.2f} s"
                else:
                    predicted = ""
                rows.append((f"pairmend-mpi {mib} MiB, {ranks} rank(s) on a core each",
                             f"{t:.2f} s", f"{one / t:.2f}x one rank{predicted}"))
    return rows


OCLGRIND_ICD = "/usr/lib/oclgrind/liboclgrind-rt-icd.so"


def device_rates(apply, env):
    """The rates one pairmend-apply --devices run prints: the processor's
    lanes, then each device that passed, by its name."""
    out = subprocess.run([apply, "--devices"], capture_output=True, text=True, env=env,
                         check=True).stdout
    units = {"B": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9, "TB": 1e12, "PB": 1e15}
    rates = {}
    for line in out.splitlines():
        value = re.search(r"([0-9.]+) (\w?B)/s$", line)
        if not value:
            continue
        name = "cpu lanes" if line.startswith("cpu:") else line.split(": ", 1)[1].rsplit(" (", 1)[0]
        rates[name] = float(value.group(1)) * units[value.group(2)]
    return rates


def device_run(cores, args, env):
    """One bench/device_runs sweep on the cores named (a taskset list),
    its seconds; it fails unless it found exactly the one match."""
    harness = os.path.join(ROOT, "build/bench/bench/device_runs")
    out = subprocess.run(["taskset", "-c", cores, harness] + [str(a) for a in args],
                         capture_output=True, text=True, env=env, check=True).stdout
    return json.loads(out)["seconds"]


def sharing_figures(runs):
    """The sweep shared with PoCL's devices, each case against its
    reference, medians of alternating runs, sized to the machine: 4 workers
    with a PoCL device of 1 thread on a fifth core, against the 4 workers
    alone; and two devices of 1 thread each, lanes off, against one of
    them. PoCL's pthread devices share one pool of threads among them
    (two such devices of 2 threads: 4.3 s, one: 5.1 s, where each alone
    has 2), so the two are its "basic" devices, one thread each."""
    cores = len(os.sched_getaffinity(0))
    rows = []
    if cores >= 5:
        size = (128, 1024)  # MiB, candidates: about 1 s on 4 Zen 3 cores
        env = dict(os.environ, POCL_MAX_PTHREAD_COUNT="1")
        alone, shared = [], []
        for _ in range(runs):
            alone.append(device_run("0-3", [*size, 4, "none", 1], env))
            shared.append(device_run("0-4", [*size, 4, 1, 1], env))
        a, b = statistics.median(alone), statistics.median(shared)
        rows.append(("sweep 128 MiB, 4 workers + a 1-thread PoCL device", f"{b:.2f} s",
                     f"{b / a:.3f}x the 4 workers alone ({a:.2f} s); held to 1.05"))
    if cores >= 3:
        size = (16, 128)
        env = dict(os.environ, POCL_DEVICES="basic basic")
        one, two = [], []
        for _ in range(runs):
            one.append(device_run("0-2", [*size, 1, 1, 0], env))
            two.append(device_run("0-2", [*size, 1, "1,2", 0], env))
        a, b = statistics.median(one), statistics.median(two)
        rows.append(("sweep 16 MiB, two 1-thread PoCL devices, lanes off", f"{b:.2f} s",
                     f"{b / a:.3f}x one of them ({a:.2f} s); held to 0.6"))
    return rows


def device_figures(runs):
    apply = os.path.join(ROOT, "build/release/pairmend-apply")
    rows = sharing_figures(runs)
    samples = {}
    for _ in range(runs):
        for name, rate in device_rates(apply, os.environ).items():
            samples.setdefault(name, []).append(rate)
    cpu = statistics.median(samples.pop("cpu lanes"))
    rows.append(("processor lanes, every core (lane-bytes/s)", f"{cpu / 1e9:.2f} GB/s", "1.00x"))
    for name, values in samples.items():
        rate = statistics.median(values)
        rows.append((f"OpenCL {name} (lane-bytes/s)", f"{rate / 1e9:.3f} GB/s",
                     f"{rate / cpu:.3f}x the processor's lanes"))
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "devices-16")
        crc, md5 = make_file(path, 16, False, 16 * 9000)
        builds = {b: os.path.join(ROOT, f"build/{b}/pairmend") for b in ("release", "opencl")}
        times = {b: [] for b in builds}
        outputs = set()
        for _ in range(runs):
            for b, binary in builds.items():
                start = time.perf_counter()
                p = subprocess.run([binary, path, crc, md5], capture_output=True, check=True)
                times[b].append(time.perf_counter() - start)
                outputs.add(p.stdout)
        if len(outputs) != 1:
            sys.exit("the opencl build printed other bytes than the release build")
        release, opencl = statistics.median(times["release"]), statistics.median(times["opencl"])
        rows.append(("whole run 16 MiB, every batch through OpenCL", f"{opencl:.2f} s",
                     f"{opencl / release:.1f}x the release build's {release:.2f} s"))
    if os.path.exists(OCLGRIND_ICD):
        with tempfile.TemporaryDirectory() as icd:
            with open(os.path.join(icd, "oclgrind.icd"), "w") as f:
                f.write(OCLGRIND_ICD + "\n")
            env = dict(os.environ, OCL_ICD_VENDORS=icd, OCLGRIND_INST_COUNTS="1")
            p = subprocess.run([apply, "--devices"], capture_output=True, text=True, env=env,
                               check=True)
            err = p.stdout + p.stderr  # oclgrind writes its counts to standard output
        counts = {}
        for m in re.finditer(r"^\s+(\d+) - (.+?)(?: \(\d+ bytes\))?$", err, re.M):
            counts[m.group(2)] = counts.get(m.group(2), 0) + int(m.group(1))
        # The compression is written out where it is used, so no call of
        # its own counts the blocks; each of its 64 steps calls rotate once.
        blocks = counts.get("call _Z6rotatejj()", 0) / 64
        if not blocks:
            sys.exit("oclgrind counted no rotate: the blocks of the device kernel are unknown")
        total = sum(counts.values())
        top = sorted(counts.items(), key=lambda kv: -kv[1])[:6]
        rows.append(("device kernel, oclgrind instructions per block per work-item",
                     f"{total / blocks:.0f}",
                     f"{total / blocks / 64:.2f} per MD5 step; per block: " +
                     ", ".join(f"{n / blocks:.1f} {name}" for name, n in top)))
    return rows


# The shapes' files: each shape's confirmation about 2^39 lane-bytes, some
# 11 s on 7 cores of an AMD EPYC (Zen 3) at 50 GB/s, so that its estimate
# is held to the 1.5x of a run over 10 s. A random file of L bytes has
# about L/131072 aligned pairs' candidates, L/65536 adjacent bytes', L/256
# of up to 3 bytes and L of up to 4, each lane hashing L/2 on average.
# (option, MiB, first damaged byte: "even", "odd" or an offset, bytes, words)
SHAPE_FILES = [
    ("pair", 256, "even", 2, "an aligned pair"),
    ("adjacent", 256, 5, 2, "bytes 5 and 6"),
    ("3", 16, "odd", 3, "3 bytes from an odd offset"),
    ("4", 1, "odd", 4, "4 bytes from an odd offset"),
]
# The runs with no --damage: (MiB, first damaged byte, bytes, the shape
# that mends them, words). The second's up to 4 bytes take about 11 s on
# 7 cores of an EPYC, within the 30 s budget, where a rate timed for a
# hundredth of the pairs' work once put them at about 30 s and some runs
# stopped at 3 bytes.
DEFAULT_RUNS = [
    (4, 5, 2, "adjacent", "bytes 5 and 6"),
    (1, "odd", 4, "4", "4 bytes from an odd offset"),
]
# What the estimate is held to, on runs longer than HELD_SECONDS.
HELD_RATIO = 1.5
HELD_SECONDS = 10


def shape_damage(length, first, width, seed):
    """The damage of a shape's file: `width` random non-zero bytes from
    `first` (an offset, or a random even or odd one), as write_damaged
    takes it."""
    rng = random.Random(seed)
    if first == "even":
        first = 2 * rng.randrange((length - width) // 2)
    elif first == "odd":
        first = 2 * rng.randrange((length - width) // 2) + 1
    return {first + i: rng.randrange(1, 256) for i in range(width)}


def burst_error(damage):
    """The error of the one Burst that mends `damage`: its first byte's
    offset, and the bytes XORed from there, the low byte first."""
    first = min(damage)
    return first, sum(value << (8 * (offset - first)) for offset, value in damage.items())


def shape_runs(path, crc, md5, shape):
    """The harness's JSON for one shape's search of the file."""
    out = subprocess.run([os.path.join(ROOT, "build/bench/bench/shape_runs"), path, crc, md5, shape],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def apply_run(path, crc, md5, work, options=()):
    """Wall seconds, exit status and the offset of the match line of one
    pairmend-apply --no-save run (None where it printed none); its copy,
    written into `work`, removed."""
    copy = os.path.join(work, "repaired")
    wall, status, out = run_once([os.path.join(ROOT, "build/release/pairmend-apply"), "--no-save",
                                  *options, "-o", copy, path, crc, md5])
    if os.path.exists(copy):
        os.remove(copy)
    line = re.match(rb"0x([0-9a-f]+):", out)
    return wall, status, int(line.group(1), 16) if line else None


def outcome_words(status, offset):
    if status == 0:
        return f"mended at {offset}"
    return {1: "no repair", 2: "several repairs", 3: "not written"}.get(status, f"status {status}")


def shape_whole_figures(work, runs):
    """Each shape's pairmend-apply --damage SHAPE runs on its file, against
    --damage pair on the same file; the harness's candidates, and its
    estimate against the confirmation it measured."""
    rows = []
    for shape, mib, first, width, words in SHAPE_FILES:
        print(f"shapes: --damage {shape}, {mib} MiB ...", file=sys.stderr, flush=True)
        length = mib * MIB
        damage = shape_damage(length, first, width, mib * 11000 + width)
        path = os.path.join(work, f"shape-{shape}")
        need_space(work, 2 * length)
        crc, md5 = write_damaged(path, length, damage)
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)  # into the page cache
        offset, error = burst_error(damage)
        # The pairs' search once, for their candidates and the rate that
        # pairmend-apply widens by, which it measures after that search.
        pairs = shape_runs(path, crc, md5, "pair")
        walls, pair_walls, harness = [], [], []
        pair_outcome = None
        for _ in range(runs):
            wall, status, at = apply_run(path, crc, md5, work, ["--damage", shape])
            if status != 0 or at != offset:
                sys.exit(f"--damage {shape} on {path}: {outcome_words(status, at)}, "
                         f"not mended at {offset}")
            walls.append(wall)
            if shape != "pair":
                wall, status, at = apply_run(path, crc, md5, work, ["--damage", "pair"])
                pair_walls.append(wall)
                pair_outcome = outcome_words(status, at)
            got = shape_runs(path, crc, md5, shape)
            if got["matches"] != [{"offset": offset, "error": error}]:
                sys.exit(f"shape_runs {shape} on {path} found {got['matches']}")
            if got["estimate_work"] != got["work"]:
                sys.exit(f"shape_runs {shape}: the estimate's work {got['estimate_work']} is not "
                         f"the search's {got['work']}")
            harness.append(got)
        os.remove(path)

        def med(key):
            return statistics.median(h[key] for h in harness)

        wall, candidates = statistics.median(walls), harness[0]["candidates"]
        label = f"--damage {shape}, {mib} MiB, {words}"
        if shape == "pair":
            ratio = f"the baseline of the shapes below; {candidates} candidates; mended"
        else:
            pair_wall = statistics.median(pair_walls)
            ratio = (f"{wall / pair_wall:.1f}x --damage pair ({pair_wall:.2f} s, {pair_outcome}); "
                     f"{candidates} candidates against pairs' {pairs['candidates']}; mended")
        rows.append((label, f"{wall:.2f} s", ratio))
        confirm, estimate = med("confirm_seconds"), med("estimate_seconds")
        if wall > HELD_SECONDS:
            held = ("within" if 1 / HELD_RATIO <= estimate / confirm <= HELD_RATIO
                    else "OFF by more than")
            held = f", {held} {HELD_RATIO}x"
        else:
            held = f", a run under {HELD_SECONDS} s"
        rows.append((f"{label}: estimate, rate timed after the count", f"{estimate:.2f} s",
                     f"{estimate / confirm:.2f}x the confirmation measured ({confirm:.2f} s{held}), "
                     f"{estimate / wall:.2f}x the whole run; rate {med('rate') / 1e9:.1f} GB/s "
                     f"against the sweep's {med('work') / confirm / 1e9:.1f} GB/s"))
        if shape != "pair":
            # As pairmend-apply estimates the whole shape before it widens:
            # at the rate timed after the pairs' search, for 50 ms.
            widening = harness[0]["work"] / pairs["rate_after_confirm"]
            rows.append((f"{label}: estimate, rate timed after the pairs' search",
                         f"{widening:.2f} s",
                         f"{widening / confirm:.2f}x the confirmation measured; rate "
                         f"{pairs['rate_after_confirm'] / 1e9:.1f} GB/s"))
    return rows


def default_run_figures(work, runs):
    """pairmend-apply with no --damage on files that no aligned pair mends,
    widened by the estimates it makes (DEFAULT_RUNS), against --damage pair
    (no repair) and the shape of the damage on the same file."""
    rows = []
    for mib, first, width, shape, words in DEFAULT_RUNS:
        print(f"shapes: no --damage, {mib} MiB, {words} ...", file=sys.stderr, flush=True)
        damage = shape_damage(mib * MIB, first, width, mib * 13000 + width)
        path = os.path.join(work, "default-run")
        crc, md5 = write_damaged(path, mib * MIB, damage)
        times = {"": [], "pair": [], shape: []}
        outcomes = {}
        mended = 0
        for _ in range(runs):
            for option, walls in times.items():
                wall, status, at = apply_run(path, crc, md5, work,
                                             ["--damage", option] if option else [])
                walls.append(wall)
                outcomes[option] = outcome_words(status, at)
                mended += not option and status == 0 and at == min(damage)
        os.remove(path)
        default, pair, alone = (statistics.median(times[k]) for k in ("", "pair", shape))
        rows.append((f"no --damage, {mib} MiB, {words}: mended in {mended} of {runs} runs",
                     f"{default:.3f} s",
                     f"{default / pair:.2f}x --damage pair ({pair:.3f} s, {outcomes['pair']}); "
                     f"--damage {shape} {alone:.3f} s ({outcomes[shape]})"))
    return rows


def odd_length_library():
    """A shared library of odd length from the system, or else an even one
    less its last byte, with the words that say which."""
    folder = "/usr/lib/x86_64-linux-gnu"
    libraries = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if ".so" in name and os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    libraries.append(path)
    odd = [p for p in libraries if os.path.getsize(p) % 2 == 1]
    if odd:
        return max(odd, key=os.path.getsize), True
    return os.path.realpath(os.path.join(folder, "libc.so.6")), False


def real_file_figures(work):
    """Copies of a PDF and a shared library of odd length, 1 or 2 bytes
    changed with dd, mended by pairmend-apply with no --damage, the copy
    compared with the original by cmp; the commands and their outcomes."""
    pdfs = subprocess.run(["find", "/usr", "-name", "*.pdf", "-size", "+100k"],
                          capture_output=True, text=True).stdout.split()
    odd_pdfs = sorted(p for p in pdfs if os.path.getsize(p) % 2 == 1)
    library, odd = odd_length_library()
    sources = []
    if odd_pdfs:
        sources.append(("pdf", odd_pdfs[0], None))
    # An even library less its last byte: its first length - 1 bytes.
    sources.append(("so", library, None if odd else os.path.getsize(library) - 1))
    rows, commands = [], []
    for kind, source, cut in sources:
        original = os.path.join(work, f"original.{kind}")
        if cut is None:
            shutil.copyfile(source, original)
            taken = f"{source} ({os.path.getsize(source)} bytes)"
        else:
            step = f"head -c {cut} {shlex.quote(source)} > {shlex.quote(original)}"
            subprocess.run(["sh", "-c", step], check=True)
            taken = f"{source} less its last byte ({cut} bytes)"
            commands.append(f"$ {step}")
        with open(original, "rb") as f:
            data = f.read()
        length = len(data)
        crc, md5 = f"{zlib.crc32(data):08x}", hashlib.md5(data).hexdigest()
        # (what, the offsets changed): a byte alone, two adjacent bytes
        # across two aligned pairs, and the last byte or the last two.
        middle = length // 2 | 1
        cases = [("1 byte at an odd offset", [middle]),
                 ("2 adjacent bytes across two aligned pairs", [middle, middle + 1])]
        cases.append(("its last byte", [length - 1]) if kind == "pdf" else
                     ("its last 2 bytes", [length - 2, length - 1]))
        for what, offsets in cases:
            copy, repaired = os.path.join(work, f"damaged.{kind}"), os.path.join(work, "repaired")
            steps = [shlex.join(["cp", original, copy])]
            for offset in offsets:
                value = data[offset] ^ 0x5a
                steps.append(f"printf '\\{value:03o}' | dd of={shlex.quote(copy)} bs=1 "
                             f"seek={offset} conv=notrunc status=none")
            for step in steps:
                subprocess.run(["sh", "-c", step], check=True)
            apply = [os.path.join(ROOT, "build/release/pairmend-apply"), "--no-save", "-o",
                     repaired, copy, crc, md5]
            wall, status, out = run_once(apply)
            same = subprocess.run(["cmp", repaired, original], capture_output=True,
                                  text=True) if status == 0 else None
            commands += [f"$ {step}" for step in steps]
            commands.append(f"$ {shlex.join(apply)}")
            commands.append(out.decode(errors="replace").rstrip("\n") or f"(nothing; status {status})")
            commands.append(f"$ {shlex.join(['cmp', repaired, original])}")
            commands.append("(equal)" if same and same.returncode == 0 else
                            (same.stdout + same.stderr).strip() if same else "(no copy)")
            if same and same.returncode == 0:
                outcome = "cmp: equal"
            else:
                outcome = "cmp: DIFFERS" if same else outcome_words(status, None)
            rows.append((f"{kind} of odd length, {what}: status {status}", outcome,
                         f"{wall:.2f} s; {taken}, changed at {', '.join(f'{o:#x}' for o in offsets)}"))
            for path in (copy, repaired):
                if os.path.exists(path):
                    os.remove(path)
        os.remove(original)
    return rows, commands


def shape_figures(runs):
    """The shapes' whole runs, the default run widened, and real files of
    odd length mended; the rows, and the real files' commands."""
    load = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(dir="/tmp", prefix="pairmend-shapes-") as work:
        rows = shape_whole_figures(work, runs)
        rows += default_run_figures(work, runs)
        files, commands = real_file_figures(work)
        rows += files
    rows.append(("load average, at the start and the end", f"{load:.1f} / {os.getloadavg()[0]:.1f}",
                 f"of the machine's {os.cpu_count()} processors, these runs' included"))
    return rows, commands


# Where --first-repair damages its files: fractions of the length.
FIRST_POINTS = (0.05, 0.25, 0.50, 0.75, 0.95)


def first_runs(path, crc, md5, mode, copy=None):
    """bench/first_runs's JSON for one search of the file; its copy, where
    one is asked for, removed."""
    cmd = [os.path.join(ROOT, "build/bench/bench/first_runs"), path, crc, md5, mode]
    out = subprocess.run(cmd + ([copy] if copy else []), check=True, capture_output=True,
                         text=True).stdout
    if copy and os.path.exists(copy):
        os.remove(copy)
    # The copy's own line comes first.
    return json.loads(out.strip().splitlines()[-1])


def apply_watched(path, crc, md5, options):
    """One pairmend-apply --no-save run, its copy into a folder of its own
    removed after it: its wall seconds and the bytes it read (rchar)."""
    folder = tempfile.mkdtemp(dir="/tmp", prefix="pairmend-first-out-")
    try:
        cmd = [os.path.join(ROOT, "build/release/pairmend-apply"), "--no-save", *options,
               "-o", os.path.join(folder, "repaired"), path, crc, md5]
        _, _, _, rchar, final, wall = watch(cmd, count=False)
    finally:
        shutil.rmtree(folder)
    return wall, rchar, final


def trapezoid(ratios):
    """The mean over damage placed uniformly in the file of a quantity
    given at FIRST_POINTS as a fraction of --all's: the trapezoid rule
    over 0..1, with the ends 0 (damage at the start: every candidate, 1)
    and 1 (at the end: none, 0) added."""
    xs = [0.0, *FIRST_POINTS, 1.0]
    ys = [1.0, *ratios, 0.0]
    return sum((xs[i + 1] - xs[i]) * (ys[i] + ys[i + 1]) / 2 for i in range(len(xs) - 1))


def first_figures(gib_sizes, all_once):
    """pairmend-apply's confirmation from the file's end, stopped after the
    group that confirms the repair, against --all's every candidate, on
    random files with one aligned pair damaged at FIRST_POINTS of their
    length: the lane-bytes hashed (bench/first_runs: the first's counter
    against what --all's sweep counts on the same candidates), whole runs
    of the two alternating with their bytes read, the fixed costs beside
    them, the plan's estimate against the confirmation measured, and the
    mean over uniformly placed damage."""
    rows = []
    with tempfile.TemporaryDirectory(dir="/tmp", prefix="pairmend-first-") as work:
        for gib in gib_sizes:
            length = gib * GIB
            lane_ratios, wall_ratios, likely_ratios = [], [], []
            all_wall = all_read = None
            for k, point in enumerate(FIRST_POINTS):
                label = f"first repair, {gib} GiB, damage at {point:.0%}"
                print(f"first: {label} ...", file=sys.stderr, flush=True)
                need_space(work, 2 * length)
                path = os.path.join(work, f"first-{gib}")
                offset = int(length * point) & ~1
                rng = random.Random(gib * 17000 + k)
                pattern = rng.randrange(1, 1 << 16)
                crc, md5 = write_damaged(path, length, {offset: pattern & 0xFF,
                                                        offset + 1: pattern >> 8})
                subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)  # into the page cache
                harness = first_runs(path, crc, md5, "first", os.path.join(work, "copy"))
                if harness["matches"] != [offset] or harness["copy_status"] != 0:
                    sys.exit(f"first_runs on {path}: matches {harness['matches']}, copy status "
                             f"{harness['copy_status']}, not mended at {offset}")
                # Alternating, the order swapped from one file to the next;
                # with all_once, --all on the middle file alone.
                runs = [("first", [])]
                if not all_once or point == 0.5:
                    runs.append(("all", ["--all"]))
                if k % 2:
                    runs.reverse()
                whole = {}
                for name, options in runs:
                    whole[name] = apply_watched(path, crc, md5, options)
                os.remove(path)
                if "all" in whole:
                    all_wall, all_read = whole["all"][0], whole["all"][1] / length
                    all_words = f"--all on this file, {all_wall:.2f} s"
                else:
                    all_words = "--all on the 50% file"

                all_bytes = harness["all_lane_bytes"]
                lanes = harness["lane_bytes"] / all_bytes
                ideal = (1 - point) ** 2
                lane_ratios.append(lanes)
                likely_ratios.append(harness["plan"]["likely_work"] / harness["work"])
                swept = harness["groups"]
                rows.append((f"{label}: lane-bytes", f"{lanes:.3f}x --all",
                             f"of --all's {all_bytes / 1e12:.2f} T lane-bytes; ideal "
                             f"{ideal:.3f}, overshoot {lanes - ideal:+.3f}; "
                             f"{len(swept)} of {harness['plan']['groups']} groups swept, the "
                             f"last from {swept[-1]['begin'] / length:.1%} "
                             f"({swept[-1]['candidates']} candidates); "
                             f"{harness['candidates']} candidates in all"))
                s = harness["seconds"]
                fixed = (f"fixed: first read {s['open']:.2f} s, scan {s['count']:.2f} s, "
                         f"MD5 states {s['hash_first']:.2f} s, copy written and read back "
                         f"{s['copy']:.2f} s")
                first_wall, first_read, _ = whole["first"]
                wall_ratios.append((first_wall, point))
                rows.append((f"{label}: pairmend-apply, whole run", f"{first_wall:.2f} s",
                             f"({all_words}); {fixed}"))
                read_words = f"rchar {first_read / length:.2f}x its length"
                if "all" in whole:
                    read_words += f"; --all's {all_read:.2f}x"
                rows.append((f"{label}: bytes read", f"{first_read / length:.2f}x", read_words))
                plan, confirm = harness["plan"], s["confirm"]
                rows.append((f"{label}: estimate, every group / likely",
                             f"{plan['most_seconds']:.1f} / {plan['likely_seconds']:.1f} s",
                             f"against the confirmation measured {confirm:.2f} s in the same run: "
                             f"{plan['most_seconds'] / confirm:.2f}x / "
                             f"{plan['likely_seconds'] / confirm:.2f}x"))
            # The whole runs' ratios, once --all's time is known.
            times = [wall / all_wall for wall, _ in wall_ratios]
            for (wall, point), ratio in zip(wall_ratios, times):
                at = next(i for i, row in enumerate(rows)
                          if row[0] == f"first repair, {gib} GiB, damage at {point:.0%}: "
                                       "pairmend-apply, whole run")
                name, value, words = rows[at]
                rows[at] = (name, value, f"{ratio:.3f}x pairmend-apply --all {words}")
            ideal = trapezoid([(1 - p) ** 2 for p in FIRST_POINTS])
            rows.append((f"first repair, {gib} GiB, uniform damage: lane-bytes",
                         f"{trapezoid(lane_ratios):.3f}x --all",
                         f"trapezoid over 0..1 of the 5 points and the ends (0: 1, 1: 0); the "
                         f"rule on the ideal (1-p)^2 gives {ideal:.3f} (exact 1/3); the plan's "
                         f"likely work {statistics.mean(likely_ratios):.3f}x"))
            rows.append((f"first repair, {gib} GiB, uniform damage: whole run",
                         f"{trapezoid(times):.3f}x --all",
                         f"the same rule over the whole runs' ratios, against --all's "
                         f"{all_wall:.2f} s"))
    return rows


def check_run(cmd, copies):
    """Wall seconds of one run (its status not 64 nor 101), the copies it
    wrote removed after it."""
    start = time.perf_counter()
    status = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    wall = time.perf_counter() - start
    if status in (64, 101) or status > 4:
        sys.exit(f"failed ({status}): {' '.join(cmd)}")
    for name in os.listdir(copies):
        os.remove(os.path.join(copies, name))
    return wall


def check_figures(runs):
    check = os.path.join(ROOT, "build/release/pairmend-check")
    apply = os.path.join(ROOT, "build/release/pairmend-apply")
    par2 = shutil.which("par2")
    if not par2:
        sys.exit("--check needs par2 (Debian's par2 package)")
    rows = []
    work = tempfile.mkdtemp(dir="/tmp", prefix="pairmend-check-figures-")
    try:
        need_space(work, 2 * GIB + 256 * MIB)
        copies = os.path.join(work, "copies")
        os.makedirs(copies)
        length = GIB
        slice_size = -(-length // 2000 // 4) * 4
        path = os.path.join(work, "disc.bin")
        rng = random.Random(2000)
        intact_crc, intact_md5 = write_damaged(path, length, {})
        subprocess.run([par2, "create", "-q", "-q", f"-s{slice_size}", "-c1", "-n1", "set.par2",
                        "disc.bin"], cwd=work, check=True)
        for name in os.listdir(work):
            if ".vol" in name:
                os.remove(os.path.join(work, name))
        original = os.path.join(work, "original.bin")
        os.rename(path, original)

        def damaged_copy(offsets):
            shutil.copyfile(original, path)
            with open(path, "r+b") as f:
                for at in offsets:
                    f.seek(at)
                    byte = f.read(1)[0]
                    f.seek(at)
                    f.write(bytes([byte ^ rng.randrange(1, 256)]))

        md5sum = statistics.median(timed(["md5sum", original], work)[0] for _ in range(runs))
        for count in (1, 10, 100):
            slices = rng.sample(range(length // slice_size), count)
            damaged_copy([s * slice_size + rng.randrange(slice_size) for s in slices])
            walls = [check_run([check, "--no-save", "-o", copies, os.path.join(work, "set.par2")],
                               copies) for _ in range(runs)]
            wall = statistics.median(walls)
            rows.append((f"pairmend-check, 1 GiB PAR2 set, {count} slices damaged",
                         f"{wall:.2f} s", f"{wall / md5sum:.2f}x md5sum's time"))
            if count == 10:
                dry = statistics.median(
                    check_run([check, "--dry-run", os.path.join(work, "set.par2")], copies)
                    for _ in range(runs))
                rows.append(("pairmend-check --dry-run, the same: the slices checked alone",
                             f"{dry:.2f} s", f"{dry / md5sum:.2f}x md5sum's time"))
        damaged_copy([2 * rng.randrange(length // 2)])
        apply_wall = statistics.median(
            check_run([apply, "--no-save", "-o", copies, path, intact_crc, intact_md5], copies)
            for _ in range(runs))
        check_wall = statistics.median(
            check_run([check, "--no-save", "-o", copies, os.path.join(work, "set.par2")], copies)
            for _ in range(runs))
        rows.append(("pairmend-apply, the same 1 GiB file, one pair damaged", f"{apply_wall:.2f} s",
                     f"pairmend-check on its set: {apply_wall / check_wall:.1f}x faster "
                     f"({check_wall:.2f} s); md5sum {md5sum:.2f} s"))
        for name in ("disc.bin", "original.bin"):
            os.remove(os.path.join(work, name))

        # The DAT: 50 files of 20 MiB, 5 damaged in one pair.
        dat_folder = os.path.join(work, "dat")
        os.makedirs(dat_folder)
        roms = ""
        for i in range(50):
            name = f"track{i:02d}.bin"
            damage = {}
            if i % 10 == 3:
                offset = 2 * rng.randrange(10 * MIB)
                damage = {offset: rng.randrange(1, 256)}
            crc, md5 = write_damaged(os.path.join(dat_folder, name), 20 * MIB, damage)
            roms += f'<rom name="{name}" size="{20 * MIB}" crc="{crc}" md5="{md5}"/>\n'
        with open(os.path.join(dat_folder, "set.dat"), "w") as f:
            f.write(f'<?xml version="1.0"?>\n<datafile><game name="g">\n{roms}</game></datafile>\n')
        files = sorted(n for n in os.listdir(dat_folder) if n.endswith(".bin"))
        md5sum_all = statistics.median(
            timed(["md5sum", *[os.path.join(dat_folder, n) for n in files]], work)[0]
            for _ in range(runs))
        dat_wall = statistics.median(
            check_run([check, "--no-save", "-o", copies, os.path.join(dat_folder, "set.dat")], copies)
            for _ in range(runs))
        rows.append(("pairmend-check, DAT of 50 files of 20 MiB, 5 damaged", f"{dat_wall:.2f} s",
                     f"{dat_wall / md5sum_all:.2f}x md5sum's time over the 50 ({md5sum_all:.2f} s)"))
    finally:
        shutil.rmtree(work)
    return rows


def print_markdown(rows):
    """The rows as a markdown table, for a report to quote as it is."""
    print("| figure | measured | against its baseline, same run |")
    print("|---|---:|---|")
    for row in rows:
        print("| " + " | ".join(cell.replace("|", "\\|") for cell in row) + " |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--files", type=int, default=3, help="random damaged files per size")
    parser.add_argument("--sizes", help="MiB, comma-separated (64,256; 16,64,256 with --ab)")
    parser.add_argument("--skip-micro", action="store_true")
    parser.add_argument("--skip-whole", action="store_true")
    parser.add_argument("--mpi", action="store_true", help="pairmend-mpi at one and two ranks")
    parser.add_argument("--ab", metavar="BINARY", help="whole runs of this build against BINARY")
    parser.add_argument("--ab-gib", action="store_true", help="with --ab, one more pair at 1 GiB")
    parser.add_argument("--memory", action="store_true",
                        help="peak RssAnon and bytes read of runs on files of GiB")
    parser.add_argument("--memory-sizes", default="1,4", help="GiB of the damaged files of --memory")
    parser.add_argument("--devices", action="store_true",
                        help="OpenCL devices' rates against the processor's lanes")
    parser.add_argument("--shapes", action="store_true",
                        help="pairmend-apply --damage SHAPE runs, their estimates, odd-length files")
    parser.add_argument("--first-repair", action="store_true",
                        help="the confirmation from the file's end against --all's")
    parser.add_argument("--first-sizes", default="1", help="GiB of the files of --first-repair")
    parser.add_argument("--check", action="store_true",
                        help="pairmend-check on a PAR2 set and a DAT, against md5sum and pairmend-apply")
    parser.add_argument("--first-all-once", action="store_true",
                        help="with --first-repair, pairmend-apply --all on the 50%% file alone")
    args = parser.parse_args()
    if args.ab_gib and not args.ab:
        parser.error("--ab-gib goes with --ab")
    if args.ab and not os.access(args.ab, os.X_OK):
        parser.error(f"--ab: not an executable: {args.ab}")
    # A mode named on its own is run on its own.
    alone = (bool(args.ab) or args.memory or args.devices or args.shapes or args.first_repair or
             args.check)
    micro = not (args.skip_micro or alone)
    whole = not (args.skip_whole or alone)
    build(["release"] + ["no-avx512"] * whole + ["bench"] * (micro or args.shapes or args.first_repair) +
          ["mpi"] * args.mpi + ["opencl", "bench"] * args.devices)
    rows = []
    commands = []
    speeds = {}
    if micro:
        rows += micro_figures(speeds)
    if whole:
        rows += whole_figures(sizes(args.sizes or "64,256"), args.runs, args.files)
    if args.ab:
        rows += ab_figures(args.ab, sizes(args.sizes or "16,64,256"), args.runs, args.files,
                           args.ab_gib)
    if args.memory:
        rows += memory_figures(sizes(args.memory_sizes))
    if args.mpi:
        rows += mpi_figures(args.runs, speeds)
    if args.devices:
        rows += device_figures(args.runs)
    if args.shapes:
        shape_rows, commands = shape_figures(args.runs)
        rows += shape_rows
    if args.check:
        rows += check_figures(args.runs)
    if args.first_repair:
        print_markdown(first_figures(sizes(args.first_sizes), args.first_all_once))
    if not rows:
        return
    width = max(len(r[0]) for r in rows)
    print(f"{'figure':<{width}}  {'measured':>18}  ratio against its baseline, same run")
    for name, value, ratio in rows:
        print(f"{name:<{width}}  {value:>18}  {ratio}")
    if commands:
        print("\nThe odd-length files, command by command, each followed by what it printed:")
        for line in commands:
            print(line)


if __name__ == "__main__":
    main()
