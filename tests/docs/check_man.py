#!/usr/bin/env python3
"""Check the manual page: groff formats it without a single warning, and it
documents every option that the program's own usage text lists.

Usage: check_man.py TOLVA MANPAGE

groff missing is a failure, not a skip: ./quickstart test installs it.
"""

import re
import shutil
import subprocess
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    tolva, page = sys.argv[1:]
    if shutil.which("groff") is None:
        print("groff is not installed (Debian: groff-base; ./quickstart test installs it)")
        sys.exit(1)
    failures = []
    run = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page],
                         capture_output=True, text=True)
    if run.returncode != 0 or run.stderr:
        failures.append(f"groff (status {run.returncode}) says:\n{run.stderr}")

    with open(page, encoding="utf-8") as f:
        source = f.read()
    usage = subprocess.run([tolva, "--help"], capture_output=True, text=True,
                           check=True).stdout
    options = re.findall(r"^\s+(-\w), (--[\w-]+):", usage, re.MULTILINE)
    if not options:
        failures.append(f"no options found in the usage text:\n{usage}")
    for short, long in options:
        for option in (short, long):
            if option.replace("-", r"\-") not in source:
                failures.append(f"option {option} is not documented")

    for failure in failures:
        print(failure)
    print(f"{len(options) * 2} options checked, {len(failures)} problems")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
