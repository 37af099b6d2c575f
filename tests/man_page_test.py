#!/usr/bin/env python3
"""Checks the configured manual page.

  - mandoc's lint and groff both accept it without a single warning;
  - its title line carries the version from project();
  - its usage line is the one the program prints;
  - every command shown in EXAMPLES, run in a scratch directory beside a
    copy of the bundled example file, prints what the page says it prints.
    This runs the program and the repair recipe (cp, printf | dd, md5sum)
    for real, so the page cannot drift from either.
  - further pages given after those are linted the same way and carry
    the version on their title line.
With --launched, the page of a program started by an MPI launcher
(pairmend-mpi's) gets the same checks: the lint, the title line, the usage
line, and each EXAMPLES command, "$ mpirun -np K program operands", run
with the launcher CMake found (MPIEXEC, its NUMPROC_FLAG and PREFLAGS) at
K ranks.
Usage: man_page_test.py PAGE VERSION PROGRAM EXAMPLE_FILE [OTHER_PAGE ...]
       man_page_test.py --launched PAGE VERSION EXAMPLE_FILE MPIEXEC NUMPROC_FLAG "PREFLAGS" PROGRAM
"""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from script_checks import fail, failures, tool


def check_lint(page):
    mandoc = tool("mandoc", "mandoc")
    groff = tool("groff", "groff-base")
    # mandoc writes its messages to standard output; -W warning makes any
    # warning (and anything worse) count.
    lint = subprocess.run([mandoc, "-T", "lint", "-W", "warning", page],
                          capture_output=True, text=True)
    if lint.returncode != 0 or lint.stdout or lint.stderr:
        fail(f"mandoc -T lint (status {lint.returncode}):\n{lint.stdout}{lint.stderr}")
    render = subprocess.run([groff, "-man", "-ww", "-z", page], capture_output=True, text=True)
    if render.returncode != 0 or render.stderr:
        fail(f"groff -man -ww (status {render.returncode}):\n{render.stderr}")


def check_title(source, version, name="PAIRMEND"):
    title = next((line for line in source.splitlines() if line.startswith(".TH ")), None)
    expected = re.compile(r'^\.TH ' + re.escape(name) + r' 1 \d{4}-\d{2}-\d{2} "pairmend ' +
                          re.escape(version) + r'" ')
    if title is None or not expected.match(title):
        fail(f"title line {title!r} does not name {name}, pairmend {version} and a date")


def rendered_text(page):
    text = subprocess.run([shutil.which("mandoc"), "-T", "ascii", "-O", "width=400", page],
                          capture_output=True, text=True, check=True).stdout
    return re.sub(".\b", "", text)  # bold and underline are overstruck


def section(text, name):
    match = re.search(r"^" + name + r"\n(.*?)(?=^\S)", text, re.M | re.S)
    return match.group(1) if match else ""


def check_usage(text, command, synopsis="pairmend infile crc32 md5"):
    """command: how the program is started, without operands."""
    run = subprocess.run(command, capture_output=True, text=True)
    usage = run.stderr.strip()
    if not usage.startswith("usage: "):
        fail(f"the program without operands printed {run.stderr!r}, no usage line")
    elif usage not in text:
        fail(f"the page does not show the program's usage line {usage!r}")
    if synopsis not in section(text, "SYNOPSIS"):
        fail(f"SYNOPSIS does not show {synopsis!r}")


def shown_commands(examples):
    """Each '$ command' line with the output lines the page shows under it,
    up to the next command or blank line."""
    commands = []
    output = None
    for line in examples.splitlines():
        line = line.strip()
        if line.startswith("$ "):
            output = []
            commands.append((line[2:], output))
        elif not line:
            output = None
        elif output is not None:
            output.append(line)
    return commands


def check_examples(text, program, example_file):
    commands = shown_commands(section(text, "EXAMPLES"))
    if not any(c.startswith("pairmend ") for c, _ in commands):
        fail("EXAMPLES shows no run of pairmend")
    with tempfile.TemporaryDirectory(prefix="pairmend-man-") as scratch:
        shutil.copy(example_file, scratch)
        env = dict(os.environ, LC_ALL="C",
                   PATH=str(pathlib.Path(program).resolve().parent) + os.pathsep + os.environ["PATH"])
        for command, shown in commands:
            run = subprocess.run(["bash", "-c", command], cwd=scratch, env=env,
                                 capture_output=True, text=True)
            if run.returncode != 0:
                fail(f"{command!r} exited with {run.returncode}: {run.stderr}")
            elif run.stdout.splitlines() != shown:
                fail(f"{command!r} printed {run.stdout.splitlines()!r}, the page shows {shown!r}")


def check_launched_examples(text, launch, program, example_file):
    """Runs each '$ mpirun -np K NAME operands' in EXAMPLES as
    launch(K) + [program, operands] beside a copy of the example file."""
    name = pathlib.Path(program).name
    commands = shown_commands(section(text, "EXAMPLES"))
    if not commands:
        fail(f"EXAMPLES shows no run of {name}")
    with tempfile.TemporaryDirectory(prefix="pairmend-man-") as scratch:
        shutil.copy(example_file, scratch)
        for command, shown in commands:
            words = shlex.split(command)
            if words[:2] != ["mpirun", "-np"] or len(words) < 4 or words[3] != name:
                fail(f"{command!r} is not 'mpirun -np K {name} ...'")
                continue
            run = subprocess.run([*launch(words[2]), program, *words[4:]], cwd=scratch,
                                 capture_output=True, text=True)
            if run.returncode != 0:
                fail(f"{command!r} exited with {run.returncode}: {run.stderr}")
            elif run.stdout.splitlines() != shown:
                fail(f"{command!r} printed {run.stdout.splitlines()!r}, the page shows {shown!r}")


def main_launched(page, version, example_file, mpiexec, numproc_flag, preflags, program):
    def launch(ranks):
        return [mpiexec, *preflags.split(), numproc_flag, ranks]

    program = str(pathlib.Path(program).resolve())  # the examples run in a scratch folder
    name = pathlib.Path(program).name
    check_lint(page)
    check_title(pathlib.Path(page).read_text(), version, name.upper())
    text = rendered_text(page)
    check_usage(text, [*launch("1"), program], f"{name} infile crc32 md5")
    check_launched_examples(text, launch, program, example_file)
    return 1 if failures else 0


def main():
    if sys.argv[1] == "--launched":
        return main_launched(*sys.argv[2:9])
    page, version, program, example_file = sys.argv[1:5]
    # Further pages (pairmend-apply's, pairmend-check's) are linted and their titles checked.
    for other in sys.argv[5:]:
        check_lint(other)
        source = pathlib.Path(other).read_text()
        if f'"pairmend {version}"' not in source.split("\n.TH ", 1)[-1].split("\n", 1)[0]:
            fail(f"{other}: the title line lacks the version {version}")
    check_lint(page)
    check_title(pathlib.Path(page).read_text(), version)
    text = rendered_text(page)
    check_usage(text, [program])
    check_examples(text, program, example_file)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
