"""What the Python test scripts share: failures collected rather than
stopping at the first, and the tools CI installs."""
import shutil
import sys

failures = []


def fail(message):
    failures.append(message)
    print(f"FAIL: {message}")


def tool(name, package):
    # CI installs these (.ci/run); a missing one is a failure, not a skip,
    # so that a machine without them cannot pass unchecked.
    path = shutil.which(name)
    if path is None:
        print(f"FAIL: {name} not found; install the Debian package {package}")
        sys.exit(1)
    return path
