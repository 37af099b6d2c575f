#!/usr/bin/env python3
"""Checks what the install rules and the Debian package put where.

  install CMAKE BUILD_DIR SOURCE_DIR [--mpi]
      cmake --install into a scratch prefix: exactly the programs, their
      plain manual pages, the README and the licence, each as built or as
      in the sources, and the installed program repairing the bundled
      example; with --mpi (the MPI build), pairmend-mpi and its page among
      them, and without, neither.
  deb CPACK BUILD_DIR SOURCE_DIR VERSION
      cpack -G DEB into a scratch directory, then the package as dpkg-deb
      sees it: its name and control fields, a tree under /usr owned by root,
      the manual page gzip-compressed without name or time stamp, the licence
      as the copyright file, a stripped program, and that program, run from
      the unpacked tree, repairing the bundled example.

Both check the README's example exactly (exit status, standard output, an
empty standard error); .ci/run only runs the README's command as written.

Each run works in a directory of its own, so the two can run beside other
tests; they share the build tree's install_manifest.txt, which CTest keeps
them from writing at once.
"""
import gzip
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

from script_checks import EXAMPLE_FILE, EXAMPLE_OPERANDS, EXAMPLE_OUTPUT, fail, failures, tool


def files_under(root):
    return {p.relative_to(root).as_posix() for p in root.rglob("*") if not p.is_dir()}


def same_bytes(path, expected, what):
    if path.is_file() and path.read_bytes() != expected:
        fail(f"{what} ({path}) differs from its source")


def check_example_run(program, source_dir):
    run = subprocess.run([str(program), str(source_dir / "examples" / EXAMPLE_FILE),
                          *EXAMPLE_OPERANDS], capture_output=True, text=True)
    if (run.returncode, run.stdout, run.stderr) != (0, EXAMPLE_OUTPUT, ""):
        fail(f"{program} on the example: status {run.returncode}, "
             f"stdout {run.stdout!r}, stderr {run.stderr!r}")


def check_install(cmake, build_dir, source_dir, mpi):
    with tempfile.TemporaryDirectory(prefix="pairmend-install-") as scratch:
        prefix = pathlib.Path(scratch)
        subprocess.run([cmake, "--install", str(build_dir), "--prefix", str(prefix)],
                       check=True, stdout=subprocess.DEVNULL)
        expected = {"bin/pairmend", "bin/pairmend-apply", "bin/pairmend-check", "share/man/man1/pairmend.1",
                    "share/man/man1/pairmend-apply.1", "share/man/man1/pairmend-check.1",
                    "share/doc/pairmend/README.md", "share/doc/pairmend/LICENSE"}
        if mpi:
            expected |= {"bin/pairmend-mpi", "share/man/man1/pairmend-mpi.1"}
        installed = files_under(prefix)
        if installed != expected:
            fail(f"installed {sorted(installed)}, expected {sorted(expected)}")
        if not os.access(prefix / "bin/pairmend", os.X_OK):
            fail("bin/pairmend is not executable")
        same_bytes(prefix / "share/man/man1/pairmend.1", (build_dir / "pairmend.1").read_bytes(),
                   "the manual page")
        if mpi:
            if not os.access(prefix / "bin/pairmend-mpi", os.X_OK):
                fail("bin/pairmend-mpi is not executable")
            same_bytes(prefix / "share/man/man1/pairmend-mpi.1",
                       (build_dir / "pairmend-mpi.1").read_bytes(), "pairmend-mpi's manual page")
        same_bytes(prefix / "share/doc/pairmend/README.md", (source_dir / "README.md").read_bytes(),
                   "the README")
        same_bytes(prefix / "share/doc/pairmend/LICENSE", (source_dir / "LICENSE").read_bytes(),
                   "the licence")
        check_example_run(prefix / "bin/pairmend", source_dir)


def package_names(depends):
    # "libc6 (>= 2.34), libstdc++6 (>= 12) | foo" -> {"libc6", "libstdc++6", "foo"}
    return {alt.split("(")[0].strip() for dep in depends.split(",") for alt in dep.split("|")}


def check_deb(cpack, build_dir, source_dir, version):
    dpkg_deb = tool("dpkg-deb", "dpkg")
    tool("dpkg-shlibdeps", "dpkg-dev")  # CPack computes Depends with it
    readelf = tool("readelf", "binutils")
    with tempfile.TemporaryDirectory(prefix="pairmend-deb-") as scratch:
        scratch = pathlib.Path(scratch)
        out = scratch / "out"
        pack = subprocess.run([cpack, "--config", str(build_dir / "CPackConfig.cmake"),
                               "-G", "DEB", "-B", str(out)], capture_output=True, text=True)
        if pack.returncode != 0:
            fail(f"cpack exited with {pack.returncode}:\n{pack.stdout}{pack.stderr}")
            return
        debs = sorted(p.name for p in out.glob("*.deb"))
        name = f"pairmend_{version}_amd64.deb"
        if debs != [name]:
            fail(f"cpack made {debs}, expected [{name!r}]")
            return
        deb = out / name

        def field(name):
            return subprocess.run([dpkg_deb, "-f", str(deb), name], capture_output=True,
                                  text=True, check=True).stdout.strip()

        for key, value in {"Package": "pairmend", "Version": version, "Architecture": "amd64",
                           "Section": "utils", "Priority": "optional"}.items():
            if field(key) != value:
                fail(f"{key}: {field(key)!r}, expected {value!r}")
        depends = package_names(field("Depends"))
        if not {"libc6", "libstdc++6"} <= depends:
            fail(f"Depends names {sorted(depends)}, not libc6 and libstdc++6")
        # OpenCL is loaded at run time: never a dependency, at most a suggestion.
        if any("opencl" in d.lower() for d in depends):
            fail(f"Depends names an OpenCL package: {sorted(depends)}")
        if field("Suggests") != "ocl-icd-libopencl1":
            fail(f"Suggests: {field('Suggests')!r}, expected the ICD loader")
        if "@" not in field("Maintainer"):
            fail(f"Maintainer {field('Maintainer')!r} has no address")
        description = field("Description").splitlines()
        if len(description) < 2 or not description[0].strip():
            fail(f"Description {description!r} lacks a summary line or a long description")

        # Every entry: owned by root, under ./usr/.
        listing = subprocess.run([dpkg_deb, "-c", str(deb)], capture_output=True, text=True,
                                 check=True).stdout.splitlines()
        for entry in listing:
            fields = entry.split()
            if fields[1] != "root/root" or not fields[-1].startswith("./usr/"):
                fail(f"package entry {entry!r} is not root's or not under /usr")

        root = scratch / "root"
        subprocess.run([dpkg_deb, "-x", str(deb), str(root)], check=True)
        expected = {"usr/bin/pairmend", "usr/bin/pairmend-apply", "usr/bin/pairmend-check", "usr/share/man/man1/pairmend.1.gz",
                    "usr/share/man/man1/pairmend-apply.1.gz",
                    "usr/share/man/man1/pairmend-check.1.gz",
                    "usr/share/doc/pairmend/README.md", "usr/share/doc/pairmend/copyright"}
        unpacked = files_under(root)
        if unpacked != expected:
            fail(f"package holds {sorted(unpacked)}, expected {sorted(expected)}")
            return

        page = root / "usr/share/man/man1/pairmend.1.gz"
        raw = page.read_bytes()
        # gzip header: flags byte 3 (bit 3, FNAME: a stored file name),
        # bytes 4-7 the time stamp; gzip -n stores neither.
        if raw[3] & 0x08 or raw[4:8] != b"\0\0\0\0":
            fail("the manual page's gzip header holds a file name or a time stamp")
        if gzip.decompress(raw) != (build_dir / "pairmend.1").read_bytes():
            fail("the packaged manual page is not the configured one")
        same_bytes(root / "usr/share/doc/pairmend/copyright", (source_dir / "LICENSE").read_bytes(),
                   "the copyright file")

        program = root / "usr/bin/pairmend"
        sections = subprocess.run([readelf, "-S", "-W", str(program)], capture_output=True,
                                  text=True, check=True).stdout
        if ".symtab" in sections:
            fail("the packaged program is not stripped")
        check_example_run(program, source_dir)


def main():
    mode, tool_path, build_dir, source_dir = sys.argv[1:5]
    build_dir, source_dir = pathlib.Path(build_dir), pathlib.Path(source_dir)
    if mode == "install":
        check_install(tool_path, build_dir, source_dir, sys.argv[5:] == ["--mpi"])
    elif mode == "deb":
        check_deb(tool_path, build_dir, source_dir, sys.argv[5])
    else:
        print(f"unknown mode {mode!r}")
        return 2
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
