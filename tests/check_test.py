#!/usr/bin/env python3
"""pairmend-check, end to end, on sets and lists made by the tools people
use: Debian's par2 (par2cmdline), md5sum, and a Logiqx DAT written here as
ROM managers write them. In every case the listed files keep their bytes
and no file is written but the copies the case expects:

  - a PAR2 set of three files (one shorter than a slice, one whose last
    slice is padded), damaged in several slices of two files: each copy
    has the intact bytes, and par2 verify, given the copies in place of
    the files, says the set is whole; status 1;
  - the same with one slice damaged too widely to mend and one recovery
    block: a partly mended copy, the line naming the slice left and the
    par2 command, which then repairs the file with that one block where
    par2 alone cannot; status 2; the set's index alone says the same;
  - a truncated index, and packets of two sets: status 4, nothing written;
  - a DAT: a damaged track repaired (checked by SHA-1 too), a missing
    track, one kept in a zip, an entry without MD5 left alone; a DAT that
    is not well-formed: status 4;
  - an md5sum list (both line forms, names with spaces and UTF-8) and an
    SFV with CRLF line ends, found from either; the partner missing:
    status 4, naming the file looked for; a name outside the folder
    refused but when given as a FILE; a renamed dump found by its size;
  - --dry-run writes nothing; --json is one document with every file;
    an existing copy's name is never written over (status 3);
  - a batch interrupted while a file's search is under way (held at a
    point of the sweep) leaves that search saved, and the same command
    then gives every file's line and the copy, and the saved search goes.

Under Wine (--runner wine) the .exe runs the same cases on the same sets
made by the host's par2, without saving its searches.

Usage: check_test.py [--runner wine] PAIRMEND_CHECK VERSION
"""
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import zlib

from script_checks import check, exit_status, hold, tool, wait_for_file

args = sys.argv[1:]
RUNNER = []
if args[0] == "--runner":
    RUNNER, args = [args[1]], args[2:]
PROGRAM, VERSION = os.path.abspath(args[0]), args[1]
ENV = dict(os.environ, WINEDEBUG="-all")
# Saved searches go to a scratch folder, never the user's own; under Wine,
# whose state folder no variable moves, none are saved.
STATE_HOME = tempfile.mkdtemp()
ENV["XDG_STATE_HOME"] = STATE_HOME
SAVING = [] if not RUNNER else ["--no-save"]
# How the program quotes a word of the par2 command it gives.
QUOTE = '"' if RUNNER else "'"
PAR2 = tool("par2", "par2")
MD5SUM = tool("md5sum", "coreutils")
rng = random.Random(37)


def run(arguments, cwd):
    return subprocess.run([*RUNNER, PROGRAM, *SAVING, *arguments], cwd=cwd, capture_output=True,
                          text=True, env=ENV, timeout=300)


def write(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def damage(data, offsets, width=1):
    """data with `width` bytes changed at each offset."""
    out = bytearray(data)
    for at in offsets:
        for i in range(width):
            out[at + i] ^= rng.randrange(1, 256)
    return bytes(out)


def snapshot(folder):
    """Every file under folder with its bytes."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            files[os.path.relpath(path, folder)] = read(path)
    return files


def par2(args, cwd):
    return subprocess.run([PAR2] + args, cwd=cwd, capture_output=True, text=True)


SLICE = 16384


def par2_set(folder, files, redundancy_blocks, slice_size=SLICE):
    """The files written to folder and a set of them made by par2 create,
    with `redundancy_blocks` recovery blocks in one volume (none: the index
    alone)."""
    for name, data in files.items():
        write(os.path.join(folder, name), data)
    args = ["create", "-q", "-q", f"-s{slice_size}", "-n1"]
    args += [f"-c{redundancy_blocks}"] if redundancy_blocks else ["-c1"]
    made = par2(args + ["set.par2"] + list(files), folder)
    check(made.returncode == 0, "par2 create makes the set", made.stdout + made.stderr)
    if not redundancy_blocks:
        for name in os.listdir(folder):
            if ".vol" in name:
                os.remove(os.path.join(folder, name))


def line_of(output, name):
    for line in output.splitlines():
        if line.startswith(f"'{name}': "):
            return line
    return ""


def par2_whole_mend(top, SLICE):
    folder = os.path.join(top, f"par2-whole-{SLICE}")
    files = {
        "a.bin": rng.randbytes(12 * SLICE),
        "b.bin": rng.randbytes(3000),                 # shorter than a slice
        "c.bin": rng.randbytes(6 * SLICE + 1234),     # its last slice padded
    }
    par2_set(folder, files, 4, SLICE)
    write(os.path.join(folder, "a.bin"), damage(files["a.bin"], [5, 3 * SLICE + 100, 11 * SLICE + 7]))
    write(os.path.join(folder, "c.bin"), damage(files["c.bin"], [6 * SLICE + 1233]))
    before = snapshot(folder)
    dry = run(["--dry-run", "set.par2"], folder)
    check(dry.returncode == 2 and
          line_of(dry.stdout, "a.bin").startswith("'a.bin': damaged in 3 slices: ") and
          "a search of aligned pairs would take" in line_of(dry.stdout, "c.bin") and
          snapshot(folder) == before, "PAR2: --dry-run names the damaged slices and writes nothing",
          dry.stdout + dry.stderr)
    result = run(["set.par2"], folder)
    check(result.returncode == 1, "PAR2: every damaged file mended is status 1",
          f"status {result.returncode}\n{result.stdout}{result.stderr}")
    check(line_of(result.stdout, "b.bin") == "'b.bin': intact", "PAR2: the intact file's line",
          result.stdout)
    a_line = line_of(result.stdout, "a.bin")
    check(a_line.startswith("'a.bin': repaired (0x4: ") and a_line.count("=>") == 3 and
          a_line.endswith("wrote 'a.bin.repaired'"), "PAR2: three slices' repairs on one line",
          a_line)
    for name in ("a.bin", "c.bin"):
        check(read(os.path.join(folder, name + ".repaired")) == files[name],
              f"PAR2: {name}'s copy has the intact bytes")
    after = snapshot(folder)
    check({k: v for k, v in after.items() if not k.endswith(".repaired")} == before,
          "PAR2: the set and the files are unchanged, and only the copies are new",
          str(sorted(after)))
    # par2 itself, given the copies in place of the files, finds the set whole.
    verified = folder + "-verified"
    shutil.copytree(folder, verified)
    for name in ("a.bin", "c.bin"):
        os.replace(os.path.join(verified, name + ".repaired"), os.path.join(verified, name))
    verify = par2(["verify", "-q", "set.par2"], verified)
    check(verify.returncode == 0, "PAR2: par2 verify says the mended set is whole",
          verify.stdout + verify.stderr)


def par2_partly_mended(top, with_volume):
    folder = os.path.join(top, "par2-partly" + ("" if with_volume else "-index-only"))
    files = {"big.bin": rng.randbytes(20 * SLICE)}
    par2_set(folder, files, 1 if with_volume else 0)
    # Three slices damaged: two in a byte, one in 40 bytes, out of reach of
    # any shape. One recovery block cannot rebuild three slices.
    write(os.path.join(folder, "big.bin"),
          damage(files["big.bin"], [2 * SLICE + 10, 9 * SLICE + 501]))
    broken = bytearray(read(os.path.join(folder, "big.bin")))
    broken[15 * SLICE + 100:15 * SLICE + 140] = rng.randbytes(40)
    write(os.path.join(folder, "big.bin"), bytes(broken))
    if with_volume:
        alone = par2(["repair", "-q", "set.par2"], shutil.copytree(folder, folder + "-alone"))
        check(alone.returncode != 0, "PAR2: par2 alone cannot repair three slices with one block")
    result = run(["--budget", "1", "set.par2"], folder)
    line = line_of(result.stdout, "big.bin")
    kind = "with a volume" if with_volume else "from the index alone"
    check(result.returncode == 2, f"PAR2 {kind}: a slice left is status 2",
          f"status {result.returncode}\n{result.stdout}{result.stderr}")
    check(line.startswith("'big.bin': partly mended (2 repairs in 2 of 3 damaged slices: ") and
          f"slice {hex(15 * SLICE)}-{hex(16 * SLICE - 1)}: " in line and
          f"1 recovery block still needed: par2 repair {QUOTE}set.par2{QUOTE} "
          f"{QUOTE}big.bin.partly-mended{QUOTE}" in line,
          f"PAR2 {kind}: the line names the slice left and the par2 command", line)
    copy = read(os.path.join(folder, "big.bin.partly-mended"))
    want = bytearray(files["big.bin"])
    want[15 * SLICE:16 * SLICE] = broken[15 * SLICE:16 * SLICE]
    check(copy == bytes(want), f"PAR2 {kind}: the copy has every slice but the one left")
    if with_volume:
        repair = par2(["repair", "-q", "set.par2", "big.bin.partly-mended"], folder)
        check(repair.returncode == 0 and read(os.path.join(folder, "big.bin")) == files["big.bin"],
              "PAR2: par2 repair with the partly mended copy rebuilds the file with one block",
              repair.stdout + repair.stderr)


def par2_bad_sets(top):
    folder = os.path.join(top, "par2-bad")
    par2_set(folder, {"x.bin": rng.randbytes(3 * SLICE)}, 0)
    index = read(os.path.join(folder, "set.par2"))
    write(os.path.join(folder, "set.par2"), index[:40])
    result = run(["set.par2"], folder)
    check(result.returncode == 4 and result.stderr.startswith("pairmend-check: ") and
          result.stdout == "", "PAR2: a truncated index is status 4 with a message",
          f"status {result.returncode}\n{result.stdout}{result.stderr}")
    other = os.path.join(top, "par2-other")
    par2_set(other, {"y.bin": rng.randbytes(2 * SLICE)}, 1)
    write(os.path.join(folder, "set.par2"), index)
    for name in os.listdir(other):
        if ".vol" in name:
            shutil.copy(os.path.join(other, name), os.path.join(folder, name))
    result = run(["set.par2"], folder)
    check(result.returncode == 4 and "set" in result.stderr,
          "PAR2: packets of two sets are status 4", f"status {result.returncode}\n{result.stderr}")
    check(not any(n.endswith((".repaired", ".partly-mended")) for n in os.listdir(folder)),
          "PAR2: a bad set writes nothing")


def dat_catalogue(top):
    folder = os.path.join(top, "dat")
    game = "Game & Co (Disc 1)"
    tracks = {f"Track {i:02d}.bin": rng.randbytes(40000 + i) for i in range(1, 5)}

    def rom(name, data, md5=True):
        attrs = (f'name="{name.replace("&", "&amp;")}" size="{len(data)}" '
                 f'crc="{zlib.crc32(data):08x}" ')
        if md5:
            attrs += f'md5="{hashlib.md5(data).hexdigest()}" '
        return f'\t\t<rom {attrs}sha1="{hashlib.sha1(data).hexdigest()}"/>\n'

    zipped = rng.randbytes(1000)
    dat = ('<?xml version="1.0"?>\n'
           '<!DOCTYPE datafile PUBLIC "-//Logiqx//DTD ROM Management Datafile//EN" '
           '"http://www.logiqx.com/Dats/datafile.dtd">\n'
           '<datafile>\n\t<header>\n\t\t<name>Test &amp; set</name>\n\t</header>\n'
           f'\t<game name="{game.replace("&", "&amp;")}">\n\t\t<description>x</description>\n')
    for i, (name, data) in enumerate(tracks.items()):
        dat += rom(name, data, md5=(i != 3))
    dat += '\t</game>\n\t<game name="Zipped">\n' + rom("inner.bin", zipped) + '\t</game>\n</datafile>\n'
    write(os.path.join(folder, "set.dat"), dat.encode())
    names = list(tracks)
    write(os.path.join(folder, game, names[0]), tracks[names[0]])
    write(os.path.join(folder, game, names[1]), damage(tracks[names[1]], [30001]))
    # names[2] is missing; names[3] is damaged but has no MD5 listed.
    write(os.path.join(folder, game, names[3]), damage(tracks[names[3]], [10]))
    write(os.path.join(folder, "Zipped.zip"), b"PK\x03\x04")
    result = run(["set.dat"], folder)
    out = result.stdout
    check(result.returncode == 2, "DAT: a missing track is status 2",
          f"status {result.returncode}\n{out}{result.stderr}")
    check(line_of(out, names[0]) == f"'{names[0]}': intact", "DAT: the intact track", out)
    check(line_of(out, names[1]).startswith(f"'{names[1]}': repaired (0x7530: "), "DAT: the repair",
          out)
    check(read(os.path.join(folder, game, names[1] + ".repaired")) == tracks[names[1]],
          "DAT: the copy has the intact bytes")
    check(line_of(out, names[2]) == f"'{names[2]}': missing", "DAT: the missing track", out)
    check(line_of(out, names[3]) ==
          f"'{names[3]}': damaged beyond reach: no MD5 in the catalogue: cannot confirm a repair",
          "DAT: an entry without MD5 is not guessed at", out)
    check("files inside zip or 7z archives are out of reach" in line_of(out, "inner.bin"),
          "DAT: a file kept in a zip is out of reach", out)
    again = run(["set.dat"], folder)
    check(again.returncode == 3 and "exists already" in line_of(again.stdout, names[1]),
          "DAT: an existing copy is never written over: status 3", again.stdout)
    write(os.path.join(folder, "bad.dat"), b'<?xml version="1.0"?>\n<datafile><game name="a">\n')
    bad = run(["bad.dat"], folder)
    check(bad.returncode == 4 and bad.stdout == "", "DAT: one not well-formed is status 4",
          f"status {bad.returncode}\n{bad.stderr}")


def lists(top):
    folder = os.path.join(top, "lists")
    files = {"one file.bin": rng.randbytes(50000), "café.iso": rng.randbytes(70001),
             "sub/inner.bin": rng.randbytes(3000)}
    for name, data in files.items():
        write(os.path.join(folder, name), data)
    made = subprocess.run([MD5SUM, "-b"] + list(files), cwd=folder, capture_output=True)
    lines = made.stdout.decode().splitlines()
    # One in the BSD form, as md5sum --tag writes it.
    tag = subprocess.run([MD5SUM, "--tag", lines[1].split("*", 1)[1]], cwd=folder,
                         capture_output=True).stdout.decode().strip()
    write(os.path.join(folder, "files.md5"), ("\n".join([lines[0], tag, lines[2]]) + "\n").encode())
    sfv = "; made by hand as cksfv writes it\r\n" + "".join(
        f"{name} {zlib.crc32(data):08X}\r\n" for name, data in files.items())
    write(os.path.join(folder, "files.sfv"), sfv.encode())
    write(os.path.join(folder, "café.iso"), damage(files["café.iso"], [70000]))
    for source in ("files.md5", "files.sfv"):
        result = run([source], folder)
        check(result.returncode == 1 and
              line_of(result.stdout, "café.iso").startswith("'café.iso': repaired (0x11170: "),
              f"lists from {source}: the damaged file repaired",
              f"status {result.returncode}\n{result.stdout}{result.stderr}")
        check(line_of(result.stdout, "one file.bin") == "'one file.bin': intact" and
              line_of(result.stdout, "sub/inner.bin") == "'sub/inner.bin': intact",
              f"lists from {source}: names with spaces and folders", result.stdout)
        os.remove(os.path.join(folder, "café.iso.repaired"))
    dry = run(["--dry-run", "files.md5"], folder)
    check(dry.returncode == 2 and line_of(dry.stdout, "café.iso").startswith("'café.iso': damaged") and
          not os.path.exists(os.path.join(folder, "café.iso.repaired")),
          "lists: --dry-run finds the damage and writes nothing", dry.stdout + dry.stderr)
    doc = run(["--json", "files.md5"], folder)
    try:
        parsed = json.loads(doc.stdout)
        statuses = {f["name"]: f["status"] for f in parsed["files"]}
        repaired = [f for f in parsed["files"] if f["status"] == "repaired"][0]
        ok = (statuses == {"one file.bin": "intact", "café.iso": "repaired",
                           "sub/inner.bin": "intact"} and
              repaired["corrections"][0]["offset"] == 70000 and repaired["copy"].endswith(".repaired"))
    except (ValueError, KeyError, IndexError) as error:
        ok, statuses = False, str(error)
    check(ok and doc.returncode == 1, "lists: --json is one document with every file",
          doc.stdout + doc.stderr)

    lonely = os.path.join(top, "lonely")
    write(os.path.join(lonely, "only.md5"), read(os.path.join(folder, "files.md5")))
    write(os.path.join(lonely, "alone.sfv"), read(os.path.join(folder, "files.sfv")))
    result = run(["only.md5"], lonely)
    check(result.returncode == 4 and "only.sfv" in result.stderr,
          "lists: an md5sum list without its SFV names the file looked for", result.stderr)
    result = run(["alone.sfv"], lonely)
    check(result.returncode == 4 and "alone.md5" in result.stderr and "MD5SUMS" in result.stderr,
          "lists: an SFV without its md5sum list names the files looked for", result.stderr)

    # A name outside the folder, and a renamed dump.
    outside = os.path.join(top, "outside")
    data = rng.randbytes(5000)
    write(os.path.join(top, "escape.bin"), data)
    write(os.path.join(outside, "list.md5"), f"{hashlib.md5(data).hexdigest()}  ../escape.bin\n".encode())
    write(os.path.join(outside, "list.sfv"), f"../escape.bin {zlib.crc32(data):08x}\n".encode())
    refused = run(["list.md5"], outside)
    check(refused.returncode == 4 and refused.stdout == "" and
          "'../escape.bin', outside its folder" in refused.stderr,
          "lists: a name outside the folder is an error, and nothing is opened",
          refused.stdout + refused.stderr)
    given = run(["list.md5", os.path.join(top, "escape.bin")], outside)
    check(given.returncode == 0 and "intact" in given.stdout,
          "lists: the same name given as a FILE is checked", given.stdout + given.stderr)
    dumps = os.path.join(top, "dumps")
    write(os.path.join(dumps, "renamed dump.bin"), data)
    write(os.path.join(dumps, "other.bin"), rng.randbytes(5001))
    write(os.path.join(outside, "named.md5"), f"{hashlib.md5(data).hexdigest()}  game.bin\n".encode())
    write(os.path.join(outside, "named.sfv"), f"game.bin {zlib.crc32(data):08x}\n".encode())
    dat = ('<?xml version="1.0"?><datafile><game name="g"><rom name="game.bin" '
           f'size="{len(data)}" crc="{zlib.crc32(data):08x}" md5="{hashlib.md5(data).hexdigest()}"/>'
           '</game></datafile>')
    write(os.path.join(outside, "named.dat"), dat.encode())
    by_size = run(["named.dat", dumps], outside)
    check(by_size.returncode == 0 and "'game.bin': intact" in by_size.stdout,
          "DAT: a renamed dump is found by its size in a FOLDER given", by_size.stdout + by_size.stderr)


def interrupted_batch(top):
    """A DAT of three tracks, the second damaged near its start, so that
    its sweep runs through its 3 chunks; the run held at the sweep's second
    chunk boundary and interrupted there."""
    folder = os.path.join(top, "interrupted")
    tracks = {f"t{i}.bin": rng.randbytes(12 << 20 if i == 2 else 1000) for i in (1, 2, 3)}
    roms = "".join(f'<rom name="{n}" size="{len(d)}" crc="{zlib.crc32(d):08x}" '
                   f'md5="{hashlib.md5(d).hexdigest()}"/>' for n, d in tracks.items())
    write(os.path.join(folder, "set.dat"),
          f'<?xml version="1.0"?><datafile><game name="g">{roms}</game></datafile>'.encode())
    for name, data in tracks.items():
        write(os.path.join(folder, name), damage(data, [100]) if name == "t2.bin" else data)
    marker = os.path.join(folder, "held")
    # A state folder of its own: the cases before keep states of theirs (a
    # copy not written keeps its search for the next run).
    state_home = os.path.join(folder, "state")
    env = dict(ENV, XDG_STATE_HOME=state_home, PAIRMEND_TEST_HOLD=hold("sweep", 8 << 20, marker))
    proc = subprocess.Popen([PROGRAM, "set.dat"], cwd=folder, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    reached = wait_for_file(marker, proc)
    states = os.path.join(state_home, "pairmend")
    saved_before = os.path.isdir(states) and any(n.endswith(".sweep") for n in os.listdir(states))
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=300)
    saved = os.path.isdir(states) and any(n.endswith(".sweep") for n in os.listdir(states))
    check(reached and proc.returncode == -signal.SIGINT and out == "'t1.bin': intact\n" and saved,
          "interrupted batch: the first file's line, the search under way saved",
          f"reached {reached}, status {proc.returncode}, saved {saved_before}/{saved}\n{out}")
    again = subprocess.run([PROGRAM, "set.dat"], cwd=folder, env=dict(ENV, XDG_STATE_HOME=state_home),
                           capture_output=True, text=True, timeout=300)
    lines = again.stdout.splitlines()
    check(again.returncode == 1 and len(lines) == 3 and lines[0] == "'t1.bin': intact" and
          lines[1].startswith("'t2.bin': repaired (0x64: ") and lines[2] == "'t3.bin': intact" and
          read(os.path.join(folder, "t2.bin.repaired")) == tracks["t2.bin"] and
          not any(n.endswith(".sweep") for n in os.listdir(states)),
          "interrupted batch: the same command gives every line and the copy, and the state goes",
          again.stdout + again.stderr + str(os.listdir(states)))


def main():
    version = run(["--version"], ".")
    check(version.returncode == 0 and version.stdout == f"pairmend-check {VERSION}\n", "--version",
          version.stdout)
    usage = run([], ".")
    check(usage.returncode == 64 and usage.stderr.startswith("usage: pairmend-check"),
          "no operand: the usage and status 64", usage.stderr)
    device = run(["--device", "99", "missing.dat"], ".")
    check(device.returncode == 64 and device.stdout == "" and "99" in device.stderr,
          "a device chosen by a number that none has: status 64 before any file is read",
          device.stderr)
    with tempfile.TemporaryDirectory() as top:
        for slice_size in (SLICE, 4096):
            par2_whole_mend(top, slice_size)
        par2_partly_mended(top, True)
        par2_partly_mended(top, False)
        par2_bad_sets(top)
        dat_catalogue(top)
        lists(top)
        if not RUNNER:
            # Under Wine, which saves nothing here, there is nothing to continue.
            interrupted_batch(top)
    shutil.rmtree(STATE_HOME)
    return exit_status()


sys.exit(main())
