"""What the Python test scripts share: failures collected rather than
stopping at the first, and the tools CI installs."""
import shutil
import sys

failures = []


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
