#!/usr/bin/env python3
"""Builds the fuzzer's seed corpus from the end-to-end scripts.

Each script becomes one input in the harness's layout: the program text, then a NUL
and the first line the script feeds to standard input (if any). Run it again after
adding scripts:  fuzz/make_corpus.py tests/scripts fuzz/corpus
"""

import hashlib
import pathlib
import re
import sys

STDIN = re.compile(rb"(?:^|\s)\\ stdin: ?(.*)$", re.MULTILINE)


def main():
    source, target = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    target.mkdir(parents=True, exist_ok=True)
    written = 0
    for script in sorted(source.rglob("*.tv")):
        text = script.read_bytes()
        seed = text
        stdin = STDIN.search(text)
        if stdin:
            seed += b"\0" + stdin.group(1)
        name = hashlib.sha1(seed).hexdigest()
        (target / name).write_bytes(seed)
        written += 1
    print(f"{written} seeds in {target}")


if __name__ == "__main__":
    main()
