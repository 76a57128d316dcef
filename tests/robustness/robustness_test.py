#!/usr/bin/env python3
"""Tolva against input that script files cannot carry.

Usage: robustness_test.py TOLVA

Huge generated tokens and lines, closed and full standard streams, an
unreadable file, a file that includes itself, and memory or file descriptors
running out. Every run has a generous timeout against hangs and must end
without a signal and without a sanitizer report; where the outcome is defined
the exact output, report lines and exit status are checked.

Prints PASS, FAIL (with what differed) or SKIP (with why) for each case, the
peak memory of the huge runs, then "N passed, N failed, N skipped". Exits with
status 0 when nothing failed and 1 otherwise.
"""

from __future__ import annotations

import dataclasses
import os
import pwd
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
from typing import Callable

TIMEOUT = 300.0  # Seconds; only a hang comes near it, even under sanitizers.
RSS_BOUND_KIB = 1536 * 1024  # For inputs of 100 MB: well above a copy or two.

BANNER = (b"Welcome to Tolva v4.1b (27 Feb 2024)\n"
          b"Words: 64 Sigils: 9 Aliases: 2\n"
          b"Enter code or 'bye' to exit:\n")
REPORT_PREFIXES = (b"Domain error: ", b"Out of range: ", b"Runtime error: ",
                   b"Bad function call: ", b"Error: ")


class Skip(Exception):
    """A case that cannot be arranged on this machine."""


@dataclasses.dataclass
class Run:
    command: list[str]
    status: int          # Negative: killed by that signal.
    out: bytes
    err: bytes
    max_rss_kib: int
    timed_out: bool


class Tolva:
    """Runs the binary with files for its streams, so that no pipe can fill."""

    def __init__(self, binary: str, scratch: str):
        self.binary = binary
        self.scratch = scratch
        self.count = 0

    def run(self, args: list[str], stdin: bytes | str = b"",
            close: tuple[int, ...] = (), stdout: str | None = None,
            stderr: str | None = None,
            limits: tuple[tuple[int, int], ...] = (),
            user: pwd.struct_passwd | None = None,
            cwd: str | None = None) -> Run:
        """stdin is the input itself, or (a str) the path of a file holding it.
        close lists descriptors to close in the child; stdout and stderr name
        files to write to instead of capturing; limits are rlimits to set."""
        self.count += 1
        base = os.path.join(self.scratch, f"run{self.count}")
        if isinstance(stdin, bytes):
            with open(base + ".in", "wb") as f:
                f.write(stdin)
            stdin = base + ".in"
        out_path = stdout or base + ".out"
        err_path = stderr or base + ".err"

        def prepare() -> None:
            for resource_id, value in limits:
                hard = resource.getrlimit(resource_id)[1]
                resource.setrlimit(resource_id, (value, hard))
            for fd in close:
                os.close(fd)

        command = [self.binary] + args
        with open(stdin, "rb") as fin, open(out_path, "wb") as fout, \
                open(err_path, "wb") as ferr:
            proc = subprocess.Popen(
                command, stdin=fin, stdout=fout, stderr=ferr, cwd=cwd,
                preexec_fn=prepare, start_new_session=True,
                user=user.pw_uid if user else None,
                group=user.pw_gid if user else None,
                extra_groups=[] if user else None)
        timed_out = threading.Event()

        def kill() -> None:
            timed_out.set()
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

        timer = threading.Timer(TIMEOUT, kill)
        timer.start()
        try:
            # wait4 gives this child's own peak memory, whatever ran before it.
            _, wait_status, usage = os.wait4(proc.pid, 0)
        finally:
            timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(wait_status)
        out = b"" if stdout else read(out_path)
        err = b"" if stderr else read(err_path)
        for path in (base + ".in", base + ".out", base + ".err"):
            if os.path.exists(path):
                os.remove(path)
        return Run(command, proc.returncode, out, err, usage.ru_maxrss,
                   timed_out.is_set())


def read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def show(data: bytes, limit: int = 160) -> str:
    text = repr(data[:limit])
    return text + (f"... ({len(data)} bytes)" if len(data) > limit else "")


def show_command(command: list[str]) -> str:
    return " ".join(arg if len(arg) < 100 else arg[:60] + "..."
                    for arg in command)


def ended_cleanly(run: Run) -> list[str]:
    """What every run must satisfy: no hang, no signal, no sanitizer report."""
    if run.timed_out:
        return [f"hung: killed after {TIMEOUT:g} s"]
    problems = []
    if run.status < 0:
        problems.append(f"killed by {signal.Signals(-run.status).name}")
    # UBSan's own lines read "FILE:LINE:COL: runtime error: ...".
    if b"Sanitizer" in run.err or b": runtime error: " in run.err:
        problems.append("sanitizer report: " + show(run.err, 600))
    return problems


def check(run: Run, status: int, out: bytes | None = None,
          err: bytes | None = None) -> list[str]:
    """Problems with run, given the exact expectations that are not None."""
    problems = ended_cleanly(run)
    if problems:
        return [show_command(run.command)] + problems
    if run.status != status:
        problems.append(f"exit status {run.status}, expected {status}")
    for name, got, want in (("stdout", run.out, out), ("stderr", run.err, err)):
        if want is not None and got != want:
            at = first_difference(got, want)
            problems.append(f"{name} differs from byte {at}: got "
                            f"{show(got[at:])}, expected {show(want[at:])}")
    return [show_command(run.command)] + problems if problems else []


def first_difference(a: bytes, b: bytes) -> int:
    return next((i for i, (x, y) in enumerate(zip(a, b)) if x != y),
                min(len(a), len(b)))


def report_lines(err: bytes) -> list[bytes]:
    lines = err.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return lines


def is_report_line(line: bytes) -> bool:
    return line.startswith(REPORT_PREFIXES)


class Suite:
    def __init__(self, tolva: Tolva):
        self.tolva = tolva
        self.scratch = tolva.scratch
        self.rss: list[tuple[str, int]] = []

    def file(self, name: str, content: bytes) -> str:
        path = os.path.join(self.scratch, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def note_rss(self, what: str, run: Run) -> list[str]:
        self.rss.append((what, run.max_rss_kib))
        if run.max_rss_kib > RSS_BOUND_KIB:
            return [f"{what}: peak memory {run.max_rss_kib} KiB is above "
                    f"{RSS_BOUND_KIB} KiB"]
        return []

    # --- Bytes that are not text -------------------------------------------

    def case_nul_bytes_in_program_file(self) -> list[str]:
        # The script tests feed NUL bytes through standard input; this is the
        # path of a program file read from disk.
        path = self.file("nul.tv", b"1\x002 . ( a\x00b ) .. cr\n"
                                   b":w\x00 3 . ; w\x00 cr\n"
                                   b"q\x00r\n9 .\n")
        run = self.tolva.run([path])
        problems = check(run, 2, out=b"1 a\x00b \n3 \n")
        # The report is a C string: whatever it shows of the token after the
        # NUL, it must be one report line naming the token's first bytes.
        lines = report_lines(run.err)
        if len(lines) != 1 or not lines[0].startswith(
                b"Domain error: unknown word - q"):
            problems.append(f"report {show(run.err)}, expected one line "
                            "starting 'Domain error: unknown word - q'")
        return problems

    # --- Huge input ---------------------------------------------------------

    def case_ten_megabyte_token_is_reported_whole(self) -> list[str]:
        token = pattern(10_000_000, b"tok")
        path = self.file("token.tv", b"( before ) .. cr\n" + token +
                         b" ( after ) .. cr\n( never ) .. cr\n")
        run = self.tolva.run([path])
        return check(run, 2, out=b"before \n",
                     err=b"Domain error: unknown word - " + token + b"\n") \
            + self.note_rss("10 MB token, program file", run)

    def case_ten_megabyte_names(self) -> list[str]:
        # A variable and a word of the same huge name, then the name one byte
        # short, which must be a different, unset variable.
        name = pattern(10_000_000, b"n")
        path = self.file("names.tv",
                         b"7 =" + name + b" :" + name + b" 8 . ; " + name +
                         b" $" + name + b" . cr\n$" + name[:-1] + b"\n")
        run = self.tolva.run([path])
        return check(run, 2, out=b"8 7 \n",
                     err=b"Out of range: _Map_base::at\n") \
            + self.note_rss("10 MB names, program file", run)

    def hundred_megabyte_line(self) -> tuple[str, int]:
        # Every token counts, so a dropped or split token changes the total.
        passes = 20_000_000
        line = b"0 =c " + b"1 +c " * passes + \
            b"$c " + str(passes).encode() + b" = . depth . cr\n"
        return self.file("line.tv", line), len(line)

    def case_hundred_megabyte_line(self) -> list[str]:
        path, size = self.hundred_megabyte_line()
        if size < 100_000_000:
            return [f"generated line is only {size} bytes"]
        program = self.tolva.run([path])
        interactive = self.tolva.run([], stdin=path)
        os.remove(path)
        return (check(program, 0, out=b"1 0 \n", err=b"")
                + self.note_rss("100 MB line, program file", program)
                + check(interactive, 0, out=BANNER + b"? 1 0 \nok\n? ", err=b"")
                + self.note_rss("100 MB line, interactive stdin", interactive))

    def case_ten_million_spaces(self) -> list[str]:
        run = self.tolva.run(["-e", "10000000 spaces 124 emit"])
        return check(run, 0, out=b" " * 10_000_000 + b"|", err=b"")

    # --- Standard input -----------------------------------------------------

    def case_closed_stdin(self) -> list[str]:
        loop = self.tolva.run([], close=(0,))
        accept = self.tolva.run(["-e", "accept .input number . 1 ."],
                                close=(0,))
        return (check(loop, 0, out=BANNER + b"? ", err=b"")
                + check(accept, 0, out=b"\n0 1 ", err=b""))

    def case_closed_stdin_leaves_program_file_alone(self) -> list[str]:
        # With descriptor 0 closed the program file may be opened as 0; what
        # "accept" reads must still not come out of the program. The file is
        # larger than one read buffer, so a shared descriptor would show.
        lines = 3000
        path = self.file("accepting.tv", b"accept .input\n" + b"".join(
            b"%d . cr\n" % n for n in range(1, lines + 1)))
        run = self.tolva.run([path], close=(0,))
        want = b"\n" + b"".join(b"%d \n" % n for n in range(1, lines + 1))
        return check(run, 0, out=want, err=b"")

    # --- Standard output and error ------------------------------------------

    def case_closed_and_full_output(self) -> list[str]:
        lots = self.file("lots.tv", b"[ $i . ] 200000 times cr\nwords\n")
        failing = self.file("failing.tv", b"[ $i . ] 200000 times cr\nfoo\n"
                                          b"1 . cr\n")
        session = b"1 . cr\nfoo\n[ $i . ] 100000 times cr\n2 . cr\n"
        leaving = self.file("leaving.tv", b"1 . cr\n[ 2 . bye ] execute\n3 .\n")
        small = self.file("small.tv", b"1 .\n")
        # Arguments, standard input, exit status of a normal run.
        table = [
            (["-e", "1 . cr"], b"", 0),
            (["-e", "1 . cr foo"], b"", 2),
            (["-e", "1 . bye"], b"", 0),
            (["-v"], b"", 0),
            (["-h"], b"", 0),
            (["-t"], b"", 0),
            ([lots], b"", 0),
            ([failing], b"", 2),
            ([leaving], b"", 0),
            ([], session, 0),
            ([], b"1 . cr bye\n", 0),
            (["-i", small], b"2 . cr\n", 0),
        ]
        lost = b"Error: write error: No space left on device\n"
        closed = b"Error: write error: Bad file descriptor\n"
        problems = []
        for args, stdin, status in table:
            normal = self.tolva.run(args, stdin=stdin)
            problems += check(normal, status)
            if not normal.out:
                problems.append(f"{args}: the normal run wrote nothing")
            # Reports still reach stderr whatever happens to stdout, and
            # output written into a closed descriptor is lost output.
            problems += check(self.tolva.run(args, stdin=stdin, close=(1,)),
                              2, err=normal.err + closed)
            # Output that could not be written is no success.
            problems += check(self.tolva.run(args, stdin=stdin,
                                             stdout="/dev/full"),
                              2, err=normal.err + lost)
            if normal.err:
                problems += check(self.tolva.run(args, stdin=stdin,
                                                 close=(2,)),
                                  status, out=normal.out)
                problems += check(self.tolva.run(args, stdin=stdin,
                                                 stderr="/dev/full"),
                                  status, out=normal.out)
        # Nothing written, nothing lost: a closed standard output is no failure.
        for args in (["-e", "1 2 + drop"], ["-e", "foo"]):
            normal = self.tolva.run(args)
            problems += check(self.tolva.run(args, close=(1,)), normal.status,
                              err=normal.err)
        return problems

    # --- Limits on the process ------------------------------------------------

    def case_runaway_nesting_under_tight_limits(self) -> list[str]:
        # However small the stack limit, or however little address space is
        # left to map a stack in, runaway nesting ends in a report.
        itself = self.file("recursive.tv", b"included\n")
        shapes = [
            (["-e", ":f f ; f"], b""),
            (["-e", "[ execute ] execute"], b""),
            (["-e", f"( {itself} ) included"], b""),
            (["-e", "accept interpret"], b"interpret\n"),
        ]
        allowed = {b"Runtime error: nesting too deep\n",
                   b"Runtime error: can't open file\n",
                   b"Error: std::bad_alloc\n"}
        limits = [(resource.RLIMIT_STACK, kib * 1024) for kib in (16, 20, 32, 64)]
        limits += [(resource.RLIMIT_AS, kib * 1024)
                   for kib in (10000, 12000, 14000, 16000)]

        def run(args: list[str], stdin: bytes,
                limit: tuple[int, int]) -> Run:
            # With a stack of 16 KiB the kernel's random offset of the stack
            # top leaves the dynamic loader, before the program starts, too
            # little room about once in twenty runs; it then dies of SIGSEGV.
            # A death of the program itself comes back on every run.
            for _ in range(5):
                result = self.tolva.run(args, stdin=stdin, limits=(limit,))
                if result.status != -signal.SIGSEGV or \
                        limit[0] != resource.RLIMIT_STACK:
                    break
            return result

        problems = []
        skipped = []
        for limit in limits:
            probe = run(["-e", "1 . cr"], b"", limit)
            if probe.status != 0 or probe.out != b"1 \n":
                skipped.append(limit)
                continue
            for args, stdin in shapes:
                result = run(args, stdin, limit)
                problems += check(result, 2, out=b"")
                if result.err not in allowed:
                    problems.append(f"{args} under {limit}: report "
                                    f"{show(result.err)}")
        if skipped:
            print(f"note: the binary does not start under {skipped} "
                  "(a sanitizer build reserves more)")
        if len(skipped) == len(limits):
            raise Skip("the binary starts under none of the limits")
        return problems

    # --- Memory in proportion to the input ------------------------------------

    def case_huge_lines_take_memory_in_proportion(self) -> list[str]:
        # One huge token, or millions of small ones: reading and running a
        # line of N bytes takes no more than 2N and a constant.
        if is_sanitized(self.tolva.binary):
            raise Skip("a sanitizer build holds freed memory back for a while")
        def letters() -> bytes:
            return pattern(2_000_000, b"t") * 100

        # What, the line (made when its turn comes), status, stdout, stderr.
        cases = [
            ("200 MB token of NUL bytes", lambda: b"\0" * 200_000_000, 2, b"",
             lambda: b"Domain error: unknown word - \n"),
            ("200 MB token", letters, 2, b"",
             lambda: b"Domain error: unknown word - " + letters() + b"\n"),
            ("210 MB line of small tokens",
             lambda: b"1 drop " * 30_000_000 + b"7 . cr", 0, b"7 \n",
             lambda: b""),
        ]
        problems = []
        for what, line, status, out, err in cases:
            path = self.file("huge.tv", line() + b"\n")
            size = os.path.getsize(path)
            run = self.tolva.run([path])
            os.remove(path)
            problems += check(run, status, out=out, err=err())
            self.rss.append((what, run.max_rss_kib))
            bound = (2 * size) // 1024 + 64 * 1024
            if run.max_rss_kib > bound:
                problems.append(f"{what}: peak memory {run.max_rss_kib} KiB, "
                                f"above {bound} KiB")
        return problems

    # --- Files ----------------------------------------------------------------

    def case_unreadable_file(self) -> list[str]:
        user = None
        if os.geteuid() == 0:
            user = unprivileged_user(self.tolva.binary)
        directory = tempfile.mkdtemp(dir=self.scratch)
        os.chmod(directory, 0o755)
        os.chmod(self.scratch, 0o755)
        readable = os.path.join(directory, "readable.tv")
        secret = os.path.join(directory, "secret.tv")
        for path, mode in ((readable, 0o644), (secret, 0o000)):
            with open(path, "wb") as f:
                f.write(b"1 . cr\n")
            os.chmod(path, mode)
        if user is None and os.access(secret, os.R_OK):
            raise Skip("a mode 000 file is readable to this user")

        def run(args: list[str]) -> Run:
            return self.tolva.run(args, user=user, cwd=directory)

        # The same file readable shows that only the permission differs.
        try:
            control = run([readable])
        except PermissionError as error:
            raise Skip(f"cannot run the binary as an unprivileged user: "
                       f"{error}") from None
        if control.status == 126 or (control.status != 0 and not control.out):
            raise Skip(f"the binary does not run as an unprivileged user: "
                       f"{show(control.err)}")
        return (check(control, 0, out=b"1 \n", err=b"")
                + check(run([secret]), 2, out=b"", err=b"")
                + check(run(["-i", secret]), 0, out=BANNER + b"? ",
                        err=f"Failed to include {secret}\n".encode())
                + check(run(["-e", f"( {secret} ) included 5 ."]), 2, out=b"",
                        err=b"Runtime error: can't open file\n"))

    def case_file_including_itself_three_times(self) -> list[str]:
        # "included" runs again on the path still in text. Whichever runs out
        # first, nesting depth or file descriptors, gives the report; the
        # session then goes on. Few descriptors make the second way likely.
        path = self.file("itself.tv", b"included\n")
        session = f"( {path} ) included\n".encode() * 3 + b"1 2 + . cr\n"
        allowed = {b"Runtime error: nesting too deep",
                   b"Runtime error: can't open file"}
        variants: list[tuple[tuple[int, int], ...]] = [()]
        if has_vptr_checks(self.tolva.binary):
            # That check probes memory through a pipe; with no descriptor
            # left it fails and reports a valid object as broken.
            print("note: file descriptors are not exhausted here: UBSan's "
                  "vptr check misreports when none are left")
        else:
            variants.append(((resource.RLIMIT_NOFILE, 64),))
        problems = []
        for limits in variants:
            run = self.tolva.run([], stdin=session, limits=limits)
            problems += check(run, 0, out=BANNER + b"? ? ? ? 3 \nok\n? ")
            lines = report_lines(run.err)
            if len(lines) != 3 or not set(lines) <= allowed:
                problems.append(f"limits {limits}: reports {show(run.err)}, "
                                "expected three depth or open-file reports")
        return problems

    # --- Memory running out ---------------------------------------------------

    def case_line_beyond_available_memory(self) -> list[str]:
        # A line that cannot be held is reported once and ends its input: the
        # program file stops with status 2, and so does the loop, since the
        # rest of such a line may never end.
        limit = ((resource.RLIMIT_AS, 64 * 1024 * 1024),)
        probe = self.tolva.run(["-e", "1 . cr"], limits=limit)
        if probe.status != 0 or probe.out != b"1 \n":
            raise Skip("the binary cannot start within 64 MiB of address "
                       "space (a sanitizer build reserves more)")
        huge, _ = self.hundred_megabyte_line()
        with open(huge, "rb") as f:
            line = f.read()
        path = self.file("oom.tv", b"1 . cr\n" + line + b"2 . cr\n")
        del line
        os.remove(huge)
        program = self.tolva.run([path], limits=limit)
        interactive = self.tolva.run([], stdin=path, limits=limit)
        os.remove(path)
        problems = check(program, 2, out=b"1 \n")
        if not (len(report_lines(program.err)) == 1
                and is_report_line(program.err)):
            problems.append(f"program file: report {show(program.err)}, "
                            "expected one report line")
        problems += check(interactive, 2, out=BANNER + b"? 1 \nok\n? ",
                          err=b"Error: std::bad_alloc\n")
        return problems

    def case_endless_line_ends_its_input(self) -> list[str]:
        # /dev/zero never ends a line: each way of reading one reports the
        # exhausted memory at once and takes that input as over.
        limit = ((resource.RLIMIT_AS, 600 * 1024 * 1024),)
        probe = self.tolva.run(["-e", "1 . cr"], limits=limit)
        if probe.status != 0 or probe.out != b"1 \n":
            raise Skip("the binary cannot start within 600 MiB of address "
                       "space (a sanitizer build reserves more)")
        report = b"Error: std::bad_alloc\n"
        session = b"( /dev/zero ) included\n1 . cr\n"
        accepting = self.file("accepting.tv", b"1 . cr\naccept\n2 . cr\n")
        table = [
            # Arguments, standard input, status, stdout, stderr.
            (["/dev/zero"], b"", 2, b"", report),
            ([], "/dev/zero", 2, BANNER + b"? ", report),
            (["-i", "/dev/zero"], b"2 . cr\n", 0, BANNER + b"? 2 \nok\n? ",
             report + b"Failed to include /dev/zero\n"),
            ([], session, 0, BANNER + b"? ? 1 \nok\n? ", report),
            (["-e", "( /dev/zero ) included"], b"", 2, b"", report),
            (["-e", "accept 1 ."], "/dev/zero", 2, b"", report),
            # A failed "accept" ends standard input for the loop as well.
            (["-i", accepting], "/dev/zero", 0,
             b"1 \n" + BANNER + b"? ",
             report + f"Failed to include {accepting}\n".encode()),
        ]
        problems = []
        for args, stdin, status, out, err in table:
            problems += check(self.tolva.run(args, stdin=stdin, limits=limit),
                              status, out=out, err=err)
        return problems


def pattern(size: int, head: bytes) -> bytes:
    """size bytes of name characters that never repeat in a short cycle, so a
    dropped, doubled or moved piece shows."""
    alphabet = b"abcdefghijklmnopqrstuvwxyz0123456789"
    body = bytearray(head)
    n = 0
    while len(body) < size:
        body += b"%x" % n + alphabet[n % len(alphabet):n % len(alphabet) + 1]
        n += 1
    return bytes(body[:size])


def is_sanitized(binary: str) -> bool:
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def has_vptr_checks(binary: str) -> bool:
    with open(binary, "rb") as f:
        return b"__ubsan_handle_dynamic_type_cache_miss" in f.read()


def unprivileged_user(binary: str) -> pwd.struct_passwd:
    try:
        user = pwd.getpwnam("nobody")
    except KeyError:
        raise Skip("no user 'nobody'") from None
    # The binary and every directory above it must be open to others.
    path = os.path.realpath(binary)
    if not os.stat(path).st_mode & stat.S_IXOTH:
        raise Skip(f"{path} is not executable by others")
    directory = os.path.dirname(path)
    while True:
        if not os.stat(directory).st_mode & stat.S_IXOTH:
            raise Skip(f"{directory} is not searchable by others")
        parent = os.path.dirname(directory)
        if parent == directory:
            break
        directory = parent
    return user


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    binary = os.path.abspath(argv[1])
    if not os.access(binary, os.X_OK):
        print(f"not an executable: {argv[1]}", file=sys.stderr)
        return 2
    scratch = tempfile.mkdtemp(prefix="tolva-robustness-")
    passed = failed = skipped = 0
    try:
        suite = Suite(Tolva(binary, scratch))
        cases: list[tuple[str, Callable[[], list[str]]]] = [
            (name[len("case_"):], getattr(suite, name))
            for name in Suite.__dict__ if name.startswith("case_")]
        for name, case in cases:
            try:
                problems = case()
            except Skip as reason:
                skipped += 1
                print(f"SKIP {name}: {reason}", flush=True)
                continue
            if problems:
                failed += 1
                print(f"FAIL {name}")
                for problem in problems:
                    print("    " + problem)
            else:
                passed += 1
                print(f"PASS {name}")
            sys.stdout.flush()
        for what, kib in suite.rss:
            print(f"peak memory, {what}: {kib / 1024:.1f} MiB")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
