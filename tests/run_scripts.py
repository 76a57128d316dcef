#!/usr/bin/env python3
"""Run Tolva scripts and check their output against expectations they carry.

Usage: run_scripts.py [options] TOLVA PATH...

TOLVA is the interpreter binary.  Each PATH is a script or a directory that
is searched recursively for *.tv files.  Every script is run on its own and
its standard output, standard error and exit status are compared byte for
byte with what the script's own comments say.

Expectations are backslash comments.  A directive is the text "\\ NAME:"
where the backslash is a token of its own (start of line or whitespace
before it); the first directive on a line counts, and its text is the rest
of the line after the colon and one space, verbatim:

    \\ expect banner:             stdout starts with the banner of a plain
                                 start (no arguments, empty stdin); must
                                 come before the other stdout directives
    \\ expect: TEXT               a line of stdout (TEXT and a newline)
    \\ expect no newline: TEXT    final stdout text without a newline
    \\ expect set: TEXT           a stdout line whose space-separated items
                                 may come in any order
    \\ expect error: TEXT         a line of stderr
    \\ stdin: TEXT                a line of stdin; several concatenate
    \\ stdin no newline: TEXT     stdin text without a newline
    \\ args: ARGS                 shell-style arguments used instead of the
                                 script path; %s is the script path, %d its
                                 directory, %% a percent sign
    \\ status: N                  expected exit status (default 0)
    \\ env: NAME=VALUE            extra environment variable
    \\ ulimit-s: N                run with a stack limit of N KiB

"expect", "expect no newline", "expect error", "stdin" and
"stdin no newline" also take an " (escaped)" suffix, as in
"\\ expect (escaped): A\\x00B", whose text is decoded like a Python bytes
literal.  Without stdin directives the interpreter reads an empty stdin.

The last line printed is "N passed, N failed".  The exit status is 0 only
when at least one script ran and none failed, 1 when some failed and 2 for
usage problems (including finding no scripts at all).
"""

from __future__ import annotations

import argparse
import codecs
import collections
import concurrent.futures
import dataclasses
import os
import re
import resource
import selectors
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time
import unicodedata

# A runaway print loop can fill memory long before the timeout fires, so a
# run that writes more than this is killed.
OUTPUT_LIMIT = 32 * 1024 * 1024

# How much of a long line or of a whole stderr a failure report shows.
SHOW_WIDTH = 200
SHOW_LINES = 40

STDOUT_KINDS = ("expect", "expect no newline", "expect set")
ESCAPABLE = ("expect", "expect no newline", "expect error", "stdin",
             "stdin no newline")

# Longer names first: the regex alternation takes the first that fits.
DIRECTIVE_RE = re.compile(
    r"(?<!\S)\\ (expect no newline|expect set|expect error|expect banner|expect"
    r"|stdin no newline|stdin|args|status|env|ulimit-s)"
    r"( \(escaped\))?:")

# Something that looks meant as a directive but is not one, such as
# "\ expect errors:"; silently treating it as a comment would hide a typo.
NEAR_MISS_RE = re.compile(r"(?<!\S)\\ (expect|stdin)\b[^:]{0,30}:")


class ScriptError(Exception):
    """A script whose directives cannot be understood."""

    def __init__(self, lineno: int, message: str):
        super().__init__(f"script line {lineno}: {message}")


@dataclasses.dataclass
class Line:
    """One expected line of output and where in the script it came from."""

    text: bytes                 # without the newline
    newline: bool
    unordered: bool
    lineno: int


@dataclasses.dataclass
class Script:
    path: str
    stdout: list[Line] = dataclasses.field(default_factory=list)
    stderr: list[Line] = dataclasses.field(default_factory=list)
    stdin: bytes = b""
    args: list[str] | None = None
    status: int = 0
    env: dict[str, str] = dataclasses.field(default_factory=dict)
    stack_kib: int | None = None
    banner_at: int | None = None  # line of an "expect banner"


@dataclasses.dataclass
class Result:
    path: str
    passed: bool
    report: list[str]


def encode(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def add_lines(target: list[Line], data: bytes, newline: bool,
              unordered: bool, lineno: int) -> None:
    """Append expected output, splitting on newlines an escape may hold."""
    pieces = data.split(b"\n")
    for piece in pieces[:-1]:
        target.append(Line(piece, True, unordered, lineno))
    if newline or pieces[-1]:
        target.append(Line(pieces[-1], newline, unordered, lineno))


def parse_script(path: str) -> Script:
    with open(path, "rb") as f:
        source = f.read().decode("utf-8", "surrogateescape")
    script = Script(path)
    stdin = []
    seen: dict[str, int] = {}
    closed_at = None            # line of an "expect no newline"
    lines = source.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    for lineno, line in enumerate(lines, 1):
        match = DIRECTIVE_RE.search(line)
        if not match:
            if NEAR_MISS_RE.search(line):
                raise ScriptError(lineno, "unrecognised directive")
            continue
        kind, escaped = match.group(1), bool(match.group(2))
        text = line[match.end():]
        if text.startswith(" "):
            text = text[1:]
        if escaped and kind not in ESCAPABLE:
            raise ScriptError(lineno, f"'{kind}' cannot be escaped")
        if kind in ("args", "status", "ulimit-s", "expect banner"):
            if kind in seen:
                raise ScriptError(lineno, f"second '{kind}' directive "
                                          f"(first at line {seen[kind]})")
            seen[kind] = lineno
        data = encode(text)
        if escaped:
            try:
                data = codecs.escape_decode(data)[0]
            except ValueError as error:
                raise ScriptError(lineno, f"bad escape: {error}") from None
        if kind in STDOUT_KINDS and closed_at is not None:
            raise ScriptError(lineno, "stdout expected after "
                                      "'expect no newline' at line "
                                      f"{closed_at}")
        if kind == "expect banner":
            if text:
                raise ScriptError(lineno, "'expect banner' takes no text")
            if script.stdout:
                raise ScriptError(lineno, "'expect banner' after stdout "
                                          "expected at line "
                                          f"{script.stdout[0].lineno}")
            script.banner_at = lineno
        elif kind == "expect":
            add_lines(script.stdout, data, True, False, lineno)
        elif kind == "expect no newline":
            add_lines(script.stdout, data, False, False, lineno)
            closed_at = lineno
        elif kind == "expect set":
            script.stdout.append(Line(data, True, True, lineno))
        elif kind == "expect error":
            add_lines(script.stderr, data, True, False, lineno)
        elif kind == "stdin":
            stdin.append(data + b"\n")
        elif kind == "stdin no newline":
            stdin.append(data)
        elif kind == "args":
            try:
                script.args = shlex.split(text)
            except ValueError as error:
                raise ScriptError(lineno, f"bad args: {error}") from None
        elif kind == "status":
            if not re.fullmatch(r"\s*\d{1,3}\s*", text) or int(text) > 255:
                raise ScriptError(lineno, f"bad status {text!r}")
            script.status = int(text)
        elif kind == "env":
            name, sep, value = text.partition("=")
            if not sep or not name or name in script.env:
                raise ScriptError(lineno, f"bad or repeated env {text!r}")
            script.env[name] = value
        elif kind == "ulimit-s":
            if not re.fullmatch(r"\s*\d+\s*", text) or int(text) == 0:
                raise ScriptError(lineno, f"bad stack limit {text!r}")
            script.stack_kib = int(text)
    script.stdin = b"".join(stdin)
    return script


def substitute(arg: str, path: str) -> str:
    directory = os.path.dirname(path) or "."
    table = {"%s": path, "%d": directory, "%%": "%"}
    return re.sub(r"%[sd%]", lambda m: table[m.group(0)], arg)


# Visible stand-ins for characters that would vanish or confuse in a report.
_ESCAPES = {" ": "·", "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n",
            "·": "\\u00b7"}


def show(data: bytes) -> str:
    """Render output bytes so every byte of a difference is visible."""
    out = []
    for char in data.decode("utf-8", "surrogateescape"):
        code = ord(char)
        if char in _ESCAPES:
            out.append(_ESCAPES[char])
        elif 0xDC80 <= code <= 0xDCFF:          # a byte that is not UTF-8
            out.append(f"\\x{code - 0xDC00:02x}")
        elif unicodedata.category(char) in ("Cc", "Cf", "Cn", "Co", "Cs",
                                            "Zs", "Zl", "Zp"):
            out.append(f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}")
        else:
            out.append(char)
    return "".join(out)


def show_window(data: bytes, column: int) -> str:
    """Show a long line around the column where it goes wrong."""
    if len(data) <= SHOW_WIDTH:
        return show(data)
    start = max(0, column - SHOW_WIDTH // 3)
    piece = show(data[start:start + SHOW_WIDTH])
    return ("…" if start else "") + piece + "…"


def split_output(data: bytes) -> list[bytes]:
    """Split on newlines only, keeping them; a final partial line stays."""
    pieces = data.split(b"\n")
    lines = [piece + b"\n" for piece in pieces[:-1]]
    if pieces[-1]:
        lines.append(pieces[-1])
    return lines


def line_matches(expected: Line, got: bytes) -> bool:
    if expected.newline != got.endswith(b"\n"):
        return False
    body = got[:-1] if expected.newline else got
    if not expected.unordered:
        return body == expected.text
    return (collections.Counter(body.split(b" "))
            == collections.Counter(expected.text.split(b" "))
            and body.endswith(b" ") == expected.text.endswith(b" "))


def describe(expected: Line | None, got: bytes | None,
             column: int) -> tuple[str, str]:
    """Both sides of a differing line, ready to print."""
    if expected is None:
        want = "<end of output>"
    else:
        want = show_window(expected.text, column)
        if not expected.newline:
            want += "  [no newline at end]"
    if got is None:
        have = "<end of output>"
    else:
        body = got[:-1] if got.endswith(b"\n") else got
        have = show_window(body, column)
        if not got.endswith(b"\n"):
            have += "  [no newline at end]"
    return want, have


def compare(stream: str, expected: list[Line], got: bytes) -> list[str]:
    """Report the first line where the output leaves the expectations."""
    got_lines = split_output(got)
    for index in range(max(len(expected), len(got_lines))):
        want = expected[index] if index < len(expected) else None
        have = got_lines[index] if index < len(got_lines) else None
        if want is not None and have is not None and line_matches(want, have):
            continue
        column = 0
        if want is not None and have is not None and not want.unordered:
            column = next((i for i, (a, b) in
                           enumerate(zip(want.text, have)) if a != b),
                          min(len(want.text), len(have)))
        where = f"{stream} line {index + 1}"
        if want is not None:
            where += f" (expected by script line {want.lineno})"
        if column:
            where += f", column {column + 1}"
        want_text, have_text = describe(want, have, column)
        label = "expected (any order):" if want and want.unordered else \
            "expected:"
        return [f"{where} differs:",
                f"  {label:<22}{want_text}",
                f"  {'got:':<22}{have_text}"]
    return []


def show_block(title: str, data: bytes) -> list[str]:
    """A whole stream, trimmed, for context."""
    lines = split_output(data)
    report = [f"{title} ({len(data)} bytes):"]
    for line in lines[:SHOW_LINES]:
        body = line[:-1] if line.endswith(b"\n") else line
        text = show(body[:SHOW_WIDTH]) + ("…" if len(body) > SHOW_WIDTH
                                          else "")
        report.append("  | " + text)
    if len(lines) > SHOW_LINES:
        report.append(f"  ... {len(lines) - SHOW_LINES} more lines")
    return report


class Runner:
    """Runs scripts; keeps track of live children so ^C can stop them."""

    def __init__(self, tolva: str, wrap: list[str], timeout: float):
        self.tolva = tolva
        self.wrap = wrap
        self.timeout = timeout
        self.live: set[subprocess.Popen] = set()
        self.lock = threading.Lock()
        self.banner_lock = threading.Lock()
        self.banner: tuple[list[bytes], str] | None = None

    def kill_all(self) -> None:
        with self.lock:
            for proc in self.live:
                kill_group(proc)

    def plain_banner(self) -> tuple[list[bytes], str]:
        """The lines a plain start writes before its first prompt, or why
        there are none; taken once, by the first script that asks."""
        with self.banner_lock:
            if self.banner is None:
                outcome, status, out, err = self.execute(
                    self.wrap + [self.tolva], b"", dict(os.environ), None)
                lines = [line[:-1] for line in split_output(out)
                         if line.endswith(b"\n")]
                problem = ""
                if outcome != "done" or status != 0 or err:
                    problem = (f"{outcome}, exit status {status}, "
                               f"{len(err)} bytes on stderr")
                elif not lines:
                    problem = "no complete line before the prompt"
                self.banner = (lines, problem)
            return self.banner

    def run_file(self, path: str) -> Result:
        try:
            script = parse_script(path)
        except (OSError, ScriptError) as error:
            return Result(path, False, [f"cannot use script: {error}"])
        try:
            return self.check(script)
        except OSError as error:
            return Result(path, False, [f"cannot run: {error}"])

    def check(self, script: Script) -> Result:
        path = script.path
        if script.args is None:
            args = [path]
        else:
            args = [substitute(arg, path) for arg in script.args]
        command = self.wrap + [self.tolva] + args
        env = dict(os.environ, **script.env)
        preexec = None
        if script.stack_kib is not None:
            limit = script.stack_kib * 1024
            hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
            if hard != resource.RLIM_INFINITY and limit > hard:
                return Result(path, False, [f"stack limit {script.stack_kib}"
                                            " KiB is above the hard limit"])

            def preexec() -> None:
                resource.setrlimit(resource.RLIMIT_STACK, (limit, hard))

        outcome, status, out, err = self.execute(command, script.stdin, env,
                                                 preexec)
        stdout = script.stdout
        if script.banner_at is not None:
            banner, problem = self.plain_banner()
            if problem:
                return Result(path, False, ["cannot take the banner of a "
                                            f"plain start: {problem}"])
            stdout = [Line(text, True, False, script.banner_at)
                      for text in banner] + stdout
        report = []
        if outcome == "timeout":
            report.append(f"timed out after {self.timeout:g} s")
        elif outcome == "flood":
            report.append(f"wrote more than {OUTPUT_LIMIT // 2**20} MiB; "
                          "killed")
        elif status < 0:
            try:
                name = signal.Signals(-status).name
            except ValueError:
                name = f"signal {-status}"
            report.append(f"crashed: killed by {name}")
            if err:
                report += show_block("stderr", err)
        else:
            report += compare("stdout", stdout, out)
            wanted_err = b"".join(line.text + b"\n" for line in script.stderr)
            if err != wanted_err:
                report += compare("stderr", script.stderr, err)
                report += show_block("expected stderr", wanted_err)
                report += show_block("got stderr", err)
            if status != script.status:
                report.append(f"exit status {status}, expected "
                              f"{script.status}")
        if report:
            report.insert(0, "command: " + shlex.join(command))
        return Result(path, not report, report)

    def execute(self, command: list[str], stdin: bytes, env: dict,
                preexec) -> tuple[str, int, bytes, bytes]:
        """Run one command; outcome is 'done', 'timeout' or 'flood'."""
        deadline = time.monotonic() + self.timeout
        # A group of its own lets a timeout kill whatever the run started,
        # e.g. a wrapper's children, so no pipe is left open behind it.
        proc = subprocess.Popen(command, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env,
                                preexec_fn=preexec, start_new_session=True)
        with self.lock:
            self.live.add(proc)
        try:
            outcome, out, err = pump(proc, stdin, deadline)
            if outcome == "done":
                try:
                    proc.wait(max(0.0, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    outcome = "timeout"
            if outcome != "done":
                kill_group(proc)
                proc.wait()
        finally:
            with self.lock:
                self.live.discard(proc)
            for pipe in (proc.stdin, proc.stdout, proc.stderr):
                pipe.close()
        return outcome, proc.returncode, out, err


def kill_group(proc: subprocess.Popen) -> None:
    if proc.returncode is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def pump(proc: subprocess.Popen, data: bytes,
         deadline: float) -> tuple[str, bytes, bytes]:
    """Feed stdin and collect stdout/stderr until both close."""
    buffers = {proc.stdout: bytearray(), proc.stderr: bytearray()}
    pending = memoryview(data)
    total = 0
    with selectors.DefaultSelector() as selector:
        if pending:
            os.set_blocking(proc.stdin.fileno(), False)
            selector.register(proc.stdin, selectors.EVENT_WRITE)
        else:
            proc.stdin.close()
        for pipe in buffers:
            selector.register(pipe, selectors.EVENT_READ)
        while selector.get_map():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return "timeout", bytes(buffers[proc.stdout]), \
                    bytes(buffers[proc.stderr])
            for key, _ in selector.select(remaining):
                pipe = key.fileobj
                if pipe is proc.stdin:
                    try:
                        pending = pending[os.write(pipe.fileno(),
                                                   pending[:65536]):]
                    except BlockingIOError:
                        continue
                    except BrokenPipeError:
                        # Not reading all of stdin is the script's business.
                        pending = pending[:0]
                    if not pending:
                        selector.unregister(pipe)
                        pipe.close()
                    continue
                chunk = os.read(pipe.fileno(), 65536)
                if not chunk:
                    selector.unregister(pipe)
                    continue
                buffers[pipe] += chunk
                total += len(chunk)
                if total > OUTPUT_LIMIT:
                    return "flood", b"", b""
    return "done", bytes(buffers[proc.stdout]), bytes(buffers[proc.stderr])


def find_scripts(paths: list[str]) -> list[str]:
    found = set()
    for path in paths:
        path = os.path.normpath(path)
        if os.path.isdir(path):
            for root, dirs, files in os.walk(path):
                dirs.sort()
                found.update(os.path.join(root, name) for name in files
                             if name.endswith(".tv"))
        elif os.path.isfile(path):
            found.add(path)
        else:
            raise FileNotFoundError(f"no such file or directory: {path}")
    return sorted(found)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Run Tolva scripts and check their expectations.")
    parser.add_argument("tolva", metavar="TOLVA",
                        help="the interpreter binary")
    parser.add_argument("paths", metavar="PATH", nargs="+",
                        help="a .tv script or a directory of them")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1,
                        help="scripts run in parallel (default: CPU count)")
    parser.add_argument("--timeout", type=float, default=10.0,
                        metavar="SECONDS",
                        help="time allowed per script (default: 10)")
    parser.add_argument("--wrap", default="", metavar="COMMAND",
                        help="command put before every run, e.g. valgrind")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="list failures only")
    options = parser.parse_args(argv)
    if options.jobs < 1 or options.timeout <= 0:
        parser.error("--jobs and --timeout must be positive")

    # Reports may hold any bytes; never let printing them be what fails.
    sys.stdout.reconfigure(errors="backslashreplace")
    tolva = options.tolva
    if os.sep not in tolva:
        tolva = shutil.which(tolva) or tolva
    if not (os.path.isfile(tolva) and os.access(tolva, os.X_OK)):
        parser.error(f"not an executable: {options.tolva}")
    try:
        scripts = find_scripts(options.paths)
        wrap = shlex.split(options.wrap)
    except (FileNotFoundError, ValueError) as error:
        parser.error(str(error))
    if not scripts:
        print("error: no .tv scripts found in: " + " ".join(options.paths),
              file=sys.stderr)
        print("0 passed, 0 failed")
        return 2

    runner = Runner(tolva, wrap, options.timeout)
    passed = failed = 0
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        try:
            # map() yields in submission order, so output stays sorted.
            for result in pool.map(runner.run_file, scripts):
                if result.passed:
                    passed += 1
                    if not options.quiet:
                        print(f"PASS {result.path}", flush=True)
                    continue
                failed += 1
                print(f"FAIL {result.path}")
                for line in result.report:
                    print("    " + line)
                sys.stdout.flush()
        except KeyboardInterrupt:
            pool.shutdown(wait=False, cancel_futures=True)
            runner.kill_all()
            print("interrupted", file=sys.stderr)
            print(f"{passed} passed, {failed} failed")
            return 130
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
