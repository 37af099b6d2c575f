#!/usr/bin/env python3
"""pairmend.exe on a Windows console, under Wine: Wine gives a program a
console when its standard streams are a pseudo-terminal, and renders what
the program writes there with terminal sequences. The bytes on the
pseudo-terminal are replayed on a small screen model, as a user would see
them:

  - a diagnostic that names a file in Greek and Japanese shows the name
    right (the console's code page is not UTF-8; the text must go through
    the console's wide-character interface), and so does the hint after it;
  - on a run held in its sweep the progress line appears, and is wiped
    before the output, so that the screen ends with the output alone.

Usage: windows_console_test.py PAIRMEND_EXE
"""
import hashlib
import os
import pty
import random
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

from script_checks import check, exit_status, hold, read_terminal

EXE = sys.argv[1]
ENV = dict(os.environ, WINEDEBUG="-all", LANG="C.UTF-8", LC_ALL="C.UTF-8")


def on_console(args, env=ENV, seen=None):
    """Runs the program with standard output and error on one pseudo-
    terminal; returns its status and every byte that reached the terminal.
    `seen` is shown the bytes as they come."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(["wine", EXE, *args], stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=slave, env=env, close_fds=True)
    os.close(slave)
    got = read_terminal(master, proc, seen)
    return proc.wait(), got


CSI = re.compile(r"\x1b\[([0-9;?]*)([A-Za-z])")


def screen(data):
    """What a screen shows after the bytes: carriage return, line feed,
    erase to the end of the line (CSI K); other sequences change nothing
    that is shown. Trailing spaces and empty lines dropped."""
    text = data.decode("utf-8", errors="replace")
    lines, row, col, i = [[]], 0, 0, 0
    while i < len(text):
        sequence = CSI.match(text, i)
        if sequence:
            if sequence.group(2) == "K":
                del lines[row][col:]
            i = sequence.end()
            continue
        c = text[i]
        i += 1
        if c == "\r":
            col = 0
        elif c == "\n":
            row, col = row + 1, 0
            if len(lines) <= row:
                lines.append([])
        else:
            line = lines[row]
            line.extend(" " * (col + 1 - len(line)))
            line[col] = c
            col += 1
    return "\n".join("".join(line).rstrip() for line in lines).rstrip("\n")


def main():
    work = tempfile.mkdtemp()
    # A missing file with a name in two scripts: the diagnostic names it.
    name = os.path.join(work, "Ελληνικά-日本語.bin")
    status, got = on_console([name, "1", "2"])
    shown = screen(got).replace("\n", "")  # the console wraps long lines
    check(status == 101 and "Ελληνικά-日本語.bin" in shown,
          f"a diagnostic naming a Greek and Japanese file reads right: status {status}",
          shown)
    # A console is a terminal: the hint follows the closing note, and
    # names the file again.
    hint = shown[shown.find("hint: no file has this path"):]
    check("pairmend::fatal_stop in a debugger" in shown and hint.endswith("'")
          and "Ελληνικά-日本語.bin" in hint,
          "on the console, the hint for a missing file follows the diagnostic", shown)

    # A run held at its first chunk boundary until the progress line has
    # shown the confirmation: 16 MiB, one damaged pair.
    rng = random.Random(17)
    data = bytearray(rng.randbytes(16 << 20))
    crc, md5 = f"{zlib.crc32(data):08x}", hashlib.md5(data).hexdigest()
    offset = 2 * rng.randrange(len(data) // 2)
    data[offset] ^= 0x5A
    path = os.path.join(work, "damaged.bin")
    with open(path, "wb") as f:
        f.write(data)
    marker = os.path.join(work, "held")
    windows_marker = subprocess.run(["winepath", "-w", work], env=ENV, capture_output=True,
                                    text=True).stdout.strip() + "\\held"

    def let_go_once_shown(shown):
        if b"confirming" in shown and os.path.exists(marker):
            os.remove(marker)
    status, got = on_console([path, crc, md5],
                             dict(ENV, PAIRMEND_TEST_HOLD=hold("sweep", 1, windows_marker, str)),
                             let_go_once_shown)
    expected = subprocess.run(["wine", EXE, path, crc, md5], capture_output=True, env=ENV).stdout
    check(status == 0 and b"confirming" in got,
          f"the progress line appears on a long run: status {status}", got[:400])
    check(screen(got) == expected.decode().rstrip("\n"),
          "the screen ends with the output alone: the line was wiped before it",
          f"{screen(got)!r}\n{expected!r}")

    shutil.rmtree(work)
    return exit_status()


if __name__ == "__main__":
    sys.exit(main())
