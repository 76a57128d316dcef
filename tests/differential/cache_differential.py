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


# Both builds bound nesting at the same count, but the plain one recurses natively, and
# in an unoptimised build its frames are large enough to reach the native stack's end
# first, where its partial effects depend on frame sizes: its stack is given room for
# the whole count.
STACK_BYTES = 64 << 20


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_BYTES, MEMORY_BYTES))
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    if hard == resource.RLIM_INFINITY or hard >= STACK_BYTES:
        resource.setrlimit(resource.RLIMIT_STACK, (STACK_BYTES, hard))

NAMES = ["w", "v", "dup", "drop", "+", "1+", "<", "swap", "1-", "over", "]", "}", ";", "true",
         "x", "5", "$n", "+n"]
# Redefined less often, since a program that has lost "[" or "times" mostly fails.
FORM_AND_CONTROL = ["[", "]", "(", ")", "{", "}", "/*", "*/", ";", "times", "iftrue", "iffalse",
                    "execute", "while", "until", "repeat"]
ATOMS = ["1", "2", "3", "0", "dup", "drop", "swap", "over", "+", "-", "*", "1+", "negate",
         ".", "cr", "w", "v", "x", "true", "false", "$n", "1 +n", "=n", "$i", ".s", "depth",
         "5", "7", "( t )", "..", "clear", "i", "<", "=", ">", "1-", "2 <", "[ 1 ] iftrue",
         "2 rec", "[ w ] iffalse"]

# Calls nested through user words and blocks: a word replaced while its own call runs,
# errors and the nesting bound several calls down, a form left open by a called word.
# Only what does not depend on where the bound falls is shown after it.
FIXED = [
    ":w 1 [ 2 ] /w 3 ; w w .s\n:a 5 b 6 ; :b [ 20 ] /a 7 ; a a .s\n",
    ":c 1 [ 2 ] /q foo 3 ; :b 4 1 [ c ] iftrue 5 ; :a 6 b 7 ; a 8\n.s .buffer q .s\n",
    ":d dup 0 > [ 1- d ] iftrue ; 3 d nope\n.s 4 d .s clear [ ] iftrue .s\n",
    ":f f ; f\nclear 1 2 + .s\n:g [ g ] execute ; g\nclear 3 .s :h 1 [ h ] iftrue ; h\n"
    "clear .buffer 5 .s\n",
    ":o [ ; :p o 1 2 ] 3 ; p execute .s .buffer\n",
    ":e execute ; e 1 [ 2 ] /e e e .s\n",
]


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
    lines = ["0 =n", ":w 1 ;", ":v w w + ;", "( 4 ) @x", ":rec dup 0 > [ 1- rec ] iftrue ;"]
    for _ in range(rng.randint(3, 10)):
        line = body(rng, 3)
        if rng.random() < 0.3:
            line = f":{rng.choice(['w', 'v', 'run'])} {line} ; run w v"
        lines.append(line)
    # The state that notes could get wrong, beyond output and errors.
    lines += [".s", ".buffer", "$n . cr", "execute .s"]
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
    programs = FIXED + [program(rng) for _ in range(options.count)]
    for number, text in enumerate(programs):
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
    print(f"{len(programs) - undecided} programs identical, {undecided} cut off undecided")
    # Most programs must finish, or the comparison proves little.
    return 0 if undecided * 10 <= options.count else 1


if __name__ == "__main__":
    sys.exit(main())
