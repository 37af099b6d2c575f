#!/usr/bin/env python3
"""The Windows release artifacts (the windows-artifacts target), checked
on Linux and under Wine:

  - the winget and Scoop manifests carry the version and the SHA-256 of the
    zip and the installer as built;
  - the zip holds one folder with pairmend.exe, README.txt, LICENSE.txt and
    WINDOWS.txt, and its pairmend.exe runs the README's example exactly;
  - pairmend.exe carries a version resource with project()'s version (its
    fixed file version and its ProductVersion string) and the manifest;
  - the installer, in a fresh Wine prefix: a silent install puts the files
    in Program Files, the folder on the machine's PATH and an uninstall
    entry in the registry; pairmend, found by name through PATH in a new
    cmd, runs the example exactly; a silent uninstall leaves no file, no
    PATH entry and no uninstall entry.

Usage: windows_package_test.py ARTIFACTS_DIR VERSION EXAMPLES_DIR
"""
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

from script_checks import EXAMPLE_FILE, EXAMPLE_OPERANDS, EXAMPLE_OUTPUT, check, exit_status

ARTIFACTS, VERSION, EXAMPLES = sys.argv[1:4]
NAME = f"pairmend-{VERSION}-win64"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def manifests():
    zip_hash = sha256(os.path.join(ARTIFACTS, f"{NAME}.zip"))
    setup_hash = sha256(os.path.join(ARTIFACTS, f"{NAME}-setup.exe"))
    with open(os.path.join(ARTIFACTS, "winget", "pairmend.pairmend.installer.yaml")) as f:
        winget = f.read()
    hashes = re.findall(r"InstallerSha256: ([0-9A-F]{64})", winget)
    types = re.findall(r"(?m)^[ -]+InstallerType: (\w+)", winget)
    check(hashes == [zip_hash.upper(), setup_hash.upper()] and types == ["zip", "nullsoft"],
          "winget: the zip's and the installer's SHA-256, as built", winget)
    for manifest in ("pairmend.pairmend.yaml", "pairmend.pairmend.installer.yaml",
                     "pairmend.pairmend.locale.en-US.yaml"):
        with open(os.path.join(ARTIFACTS, "winget", manifest)) as f:
            check(f"PackageVersion: {VERSION}\n" in f.read(), f"winget {manifest}: the version")
    with open(os.path.join(ARTIFACTS, "scoop", "pairmend.json")) as f:
        scoop = json.load(f)
    entry = scoop["architecture"]["64bit"]
    check(scoop["version"] == VERSION and entry["hash"] == zip_hash and
          entry["url"].endswith(f"/{NAME}.zip") and entry["extract_dir"] == NAME and
          scoop["bin"] == ["pairmend.exe", "pairmend-apply.exe", "pairmend-check.exe"], "Scoop: the version and the zip's SHA-256", str(scoop))


def version_resource(exe):
    """(file version from VS_FIXEDFILEINFO, ProductVersion string)."""
    with open(exe, "rb") as f:
        data = f.read()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    ms, ls = struct.unpack_from("<II", data, at + 8)
    fixed = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}"
    key = "ProductVersion\0".encode("utf-16-le")
    start = data.find(key) + len(key)
    start += (4 - start % 4) % 4  # the value starts on a 32-bit boundary
    end = data.find(b"\0\0", start)
    end += (end - start) % 2
    return fixed, data[start:end].decode("utf-16-le"), b"activeCodePage" in data


def zip_and_exe(work):
    with zipfile.ZipFile(os.path.join(ARTIFACTS, f"{NAME}.zip")) as z:
        names = sorted(n for n in z.namelist() if not n.endswith("/"))
        z.extractall(work)
    check(names == [f"{NAME}/{n}" for n in ("LICENSE.txt", "README.txt", "WINDOWS.txt",
                                             "pairmend-apply.exe", "pairmend-check.exe", "pairmend.exe")],
          "the zip: one folder with the three .exe, README, LICENSE and the Windows note", str(names))
    exe = os.path.join(work, NAME, "pairmend.exe")
    fixed, product, manifest = version_resource(exe)
    check(fixed == VERSION and product == VERSION and manifest,
          f"the version resource: file version {fixed}, ProductVersion {product!r}; manifest {manifest}")
    example = os.path.join(EXAMPLES, EXAMPLE_FILE)
    out = subprocess.run(["wine", exe, example, *EXAMPLE_OPERANDS], capture_output=True).stdout
    check(out == EXAMPLE_OUTPUT.encode(), "the zip's pairmend.exe runs the example exactly", repr(out))


def installer(prefix):
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")

    def wine(*args):
        return subprocess.run(["wine", *args], capture_output=True, env=env)

    # Every Wine process here has pipes of its own, never the test's
    # output, which a lingering Wine service would otherwise hold open.
    def settle():
        subprocess.run(["wineserver", "-w"], env=env, capture_output=True)

    def machine_path():
        key = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
        return wine("reg", "query", key, "/v", "Path").stdout.decode(errors="replace")

    uninstall_key = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\pairmend"
    subprocess.run(["wineboot", "-i"], capture_output=True, env=env)
    settle()
    path_before = machine_path()
    folder = os.path.join(prefix, "drive_c", "Program Files", "pairmend")
    status = wine(os.path.join(ARTIFACTS, f"{NAME}-setup.exe"), "/S").returncode
    settle()
    installed = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    check(status == 0 and installed == ["LICENSE.txt", "README.txt", "WINDOWS.txt",
                                        "pairmend-apply.exe", "pairmend-check.exe", "pairmend.exe",
                                        "uninstall.exe"],
          f"silent install: status {status}, files in Program Files\\pairmend", str(installed))
    check(r"C:\Program Files\pairmend" in machine_path(), "silent install: the folder on the machine's PATH",
          machine_path())
    check(wine("reg", "query", uninstall_key).returncode == 0, "silent install: an uninstall entry")
    example = "Z:" + os.path.join(EXAMPLES, EXAMPLE_FILE).replace("/", "\\")
    out = wine("cmd", "/c", " ".join(["pairmend", example, *EXAMPLE_OPERANDS])).stdout
    check(out == EXAMPLE_OUTPUT.encode(), "pairmend found by name through PATH in a new cmd runs the example", repr(out))

    status = wine(r"C:\Program Files\pairmend\uninstall.exe", "/S").returncode
    settle()
    check(status == 0 and not os.path.exists(folder), f"silent uninstall: status {status}, no file left")
    check(machine_path() == path_before, "silent uninstall: PATH as it was before the install",
          f"{path_before}\n{machine_path()}")
    check(wine("reg", "query", uninstall_key).returncode != 0, "silent uninstall: no uninstall entry")
    subprocess.run(["wineserver", "-k"], env=env, capture_output=True)


def main():
    manifests()
    work = tempfile.mkdtemp()
    try:
        zip_and_exe(work)
        installer(os.path.join(work, "prefix"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return exit_status()


if __name__ == "__main__":
    sys.exit(main())
