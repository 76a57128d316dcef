#!/usr/bin/env python3
"""Runs generated programs on two builds and demands byte-identical results.

The programs redefine words, aliases, the opening and closing words of forms and the
control words while they run, inside loops and word bodies, which is where remembered
token resolutions could go stale. One
build remembers resolutions, the other evaluates every token afresh; any difference
in output, errors or status is a fault.

    cache_differential.py CACHED UNCACHED [--count N] [--seed S]
"""

import argparse
import random
import resource
import subprocess
import sys

# A generated program may loop for ever (its loop words redefined under it), or
# gather tokens into a form that never closes until memory runs out: such a run is
# cut off and left undecided rather than compared. The memory limit rules out
# sanitizer builds, which reserve far more address space.
TIMEOUT_SECONDS = 3
MEMORY_BYTES = 512 << 20


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_BYTES, MEMORY_BYTES))

NAMES = ["w", "v", "dup", "drop", "+", "1+", "<", "swap", "1-", "over", "]", "}", ";", "true",
         "x", "5", "$n", "+n"]
# Redefined less often, since a program that has lost "[" or "times" mostly fails.
FORM_AND_CONTROL = ["[", "]", "(", ")", "{", "}", "/*", "*/", ";", "times", "iftrue", "iffalse",
                    "execute", "while", "until", "repeat"]
ATOMS = ["1", "2", "3", "0", "dup", "drop", "swap", "over", "+", "-", "*", "1+", "negate",
         ".", "cr", "w", "v", "x", "true", "false", "$n", "1 +n", "=n", "$i", ".s", "depth",
         "5", "7", "( t )", "..", "clear", "i", "<", "=", ">", "1-", "2 <", "[ 1 ] iftrue"]


def name(rng):
    return rng.choice(FORM_AND_CONTROL) if rng.random() < 0.15 else rng.choice(NAMES)


def body(rng, depth):
    parts = []
    for _ in range(rng.randint(1, 5)):
        choice = rng.random()
        if depth > 0 and choice < 0.12:
            parts.append(f"[ {body(rng, depth - 1)} ] {rng.randint(0, 3)} times")
        elif choice < 0.22:
            parts.append(f":{name(rng)} {body(rng, depth - 1) if depth else rng.choice(ATOMS)} ;")
        elif choice < 0.30:
            parts.append(f"[ {rng.choice(ATOMS)} ] /{name(rng)}")
        elif choice < 0.38:
            parts.append(f"( {rng.choice(ATOMS).split()[0]} ) @{name(rng)}")
        elif choice < 0.42:
            parts.append(f"'{name(rng)} execute")
        elif depth > 0 and choice < 0.47:
            parts.append(f"0 =c {{ 1 +c {body(rng, depth - 1)} }} while {{ $c 3 < }} repeat")
        else:
            parts.append(rng.choice(ATOMS))
    return " ".join(parts)


def program(rng):
    lines = ["0 =n", ":w 1 ;", ":v w w + ;", "( 4 ) @x"]
    for _ in range(rng.randint(3, 10)):
        line = body(rng, 3)
        if rng.random() < 0.3:
            line = f":{rng.choice(['w', 'v', 'run'])} {line} ; run w v"
        lines.append(line)
    lines.append(".s")
    return "\n".join(lines) + "\n"


def run(binary, text):
    try:
        done = subprocess.run([binary], input=text.encode(), capture_output=True,
                              timeout=TIMEOUT_SECONDS, preexec_fn=limit_memory)
        return done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired:
        return "timeout", b"", b""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("cached")
    parser.add_argument("uncached")
    parser.add_argument("--count", type=int, default=400)
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    rng = random.Random(options.seed)
    undecided = 0
    for number in range(options.count):
        text = program(rng)
        cached = run(options.cached, text)
        uncached = run(options.uncached, text)
        if isinstance(cached[0], int) and cached[0] < 0:
            print(f"program {number} crashed the cached build:\n{text}")
            return 1
        # Where memory runs out depends on each build's own use of it.
        if "timeout" in (cached[0], uncached[0]) or b"bad_alloc" in cached[2] + uncached[2]:
            undecided += 1
            continue
        if cached != uncached:
            print(f"program {number} differs:\n{text}")
            for label, (a, b) in zip(("status", "stdout", "stderr"), zip(cached, uncached)):
                if a != b:
                    print(f"{label}:\n  cached:   {a!r:.2000}\n  uncached: {b!r:.2000}")
            return 1
    print(f"{options.count - undecided} programs identical, {undecided} cut off undecided")
    # Most programs must finish, or the comparison proves little.
    return 0 if undecided * 10 <= options.count else 1


if __name__ == "__main__":
    sys.exit(main())
