#!/usr/bin/env python3
"""Replay the interactive sessions shown in README.md and compare the output.

Usage: check_readme.py TOLVA README [TOLVA_CHECK]

A session is a fenced code block whose first line is "$ tolva" (any path to
it).  The lines after a prompt ("? " or "... ") are typed; every other line is
output, standard error included.  The typed lines are piped to TOLVA, and what
it writes must be the block without the typed text.  Trailing whitespace is
not compared, since editors may trim it in Markdown.

A block whose first line is "$ tolva-check ARGUMENTS" holds commands of the
checker: each "$ tolva-check" line is run with TOLVA_CHECK and its
shell-style ARGUMENTS in the README's folder, and the lines up to the next
command are its output.  The status must be 1 when that output holds a
warning and 0 otherwise.
"""

import difflib
import os
import re
import shlex
import subprocess
import sys

SESSION_START = re.compile(r"^\$ (\S*/)?tolva$")
CHECK_COMMAND = re.compile(r"^\$ (\S*/)?tolva-check( (.*))?$")
PROMPT = re.compile(r"^(\?|\.\.\.)( |$)")


def sessions(readme):
    """Yield (line number, block lines) for each session block."""
    block, start = None, 0
    for number, line in enumerate(readme.split("\n"), 1):
        if line.startswith("```"):
            if block is None:
                block, start = [], number + 1
            else:
                if block and (SESSION_START.match(block[0]) or
                              CHECK_COMMAND.match(block[0])):
                    yield start, block
                block = None
        elif block is not None:
            block.append(line)


def replay(tolva, block):
    """Return (expected, got, status) for one session."""
    typed, expected = [], []
    for line in block[1:]:
        prompt = PROMPT.match(line)
        if prompt:
            typed.append(line[prompt.end():])
            expected.append(prompt.group(1) + " ")
        else:
            expected.append(line + "\n")
    run = subprocess.run([tolva], input="".join(t + "\n" for t in typed),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, timeout=10)
    def normal(text):
        return [line.rstrip() for line in text.split("\n")]
    return normal("".join(expected)), normal(run.stdout), run.returncode


def replay_checks(check, block, folder):
    """Return (expected, got, whether every status was right) for checker commands."""
    expected, got, statuses_right = [], [], True
    commands = []
    for line in block:
        command = CHECK_COMMAND.match(line)
        if command:
            commands.append((line, shlex.split(command.group(3) or ""), []))
        else:
            commands[-1][2].append(line)
    for line, arguments, output in commands:
        run = subprocess.run([check] + arguments, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=10,
                             cwd=folder)
        warned = any(": warning: " in shown for shown in output)
        statuses_right = statuses_right and run.returncode == (1 if warned else 0)
        expected += [line] + [shown.rstrip() for shown in output]
        got += [line] + [shown.rstrip() for shown in run.stdout.splitlines()]
    return expected, got, statuses_right


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    tolva, path = sys.argv[1:3]
    check = sys.argv[3] if len(sys.argv) == 4 else None
    with open(path, encoding="utf-8") as f:
        found = list(sessions(f.read()))
    failed = 0
    for start, block in found:
        if CHECK_COMMAND.match(block[0]):
            if check is None:
                failed += 1
                print(f"{path}:{start}: a tolva-check session, but no TOLVA_CHECK given")
                continue
            expected, got, right = replay_checks(
                check, block, os.path.dirname(os.path.abspath(path)))
            status = 0 if right else "not as the output says"
        else:
            expected, got, status = replay(tolva, block)
        if expected == got and status == 0:
            continue
        failed += 1
        print(f"{path}:{start}: the session differs (exit status {status}):")
        sys.stdout.writelines(line + "\n" for line in difflib.unified_diff(
            expected, got, "README", "tolva", lineterm=""))
    if not found:
        print(f"{path}: no session found")
    print(f"{len(found) - failed} passed, {failed} failed")
    sys.exit(1 if failed or not found else 0)


if __name__ == "__main__":
    main()
