#!/usr/bin/env python3
"""Drive Tolva at a pseudo-terminal, as a person at a terminal would.

Usage: terminal_test.py TOLVA LINE_EDITING

LINE_EDITING is ON when the build has line editing.  Without it a terminal
session is the plain loop that the script tests cover, so this test exits 77,
which CTest reports as skipped.

Every session gets a temporary HOME, so the real history file is untouched.
Standard error goes to a pipe of its own, so that its report lines can be
compared exactly while standard input and output are the terminal.
"""

import fcntl
import os
import pty
import re
import select
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

TOLVA = ""
TIMEOUT = 10.0
UP = b"\x1b[A"
CTRL_C = b"\x03"
CTRL_D = b"\x04"
CTRL_R = b"\x12"
F1 = b"\x1bOP"
F1_CONSOLE = b"\x1b[11~"
ALT_H = b"\x1bh"
INTERRUPTED = b"Runtime error: interrupted\n"
PROMPT = rb"\? "


class Session:
    """One tolva process whose stdin (and, by default, stdout) is a terminal."""

    def __init__(self, home, stdout_to_pipe=False, stderr_to_terminal=False, args=()):
        env = dict(os.environ, TERM="xterm", LC_ALL="C.UTF-8")
        env.pop("EDITRC", None)     # the editor's own settings file
        env.pop("HOME", None)
        if home is not None:
            env["HOME"] = home
        err_read, err_write = os.pipe()
        out_read, out_write = os.pipe() if stdout_to_pipe else (None, None)
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            try:
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
                if not stderr_to_terminal:
                    os.dup2(err_write, 2)
                if out_write is not None:
                    os.dup2(out_write, 1)
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                os.execve(TOLVA, [TOLVA, *args], env)
            finally:
                os._exit(127)
        os.close(err_write)
        self.err_fd = err_read
        self.out_fd = self.master
        if out_write is not None:
            os.close(out_write)
            self.out_fd = out_read
        self.data = {self.out_fd: b"", self.err_fd: b""}
        self.open = {self.master, self.err_fd, self.out_fd}
        self.mark = 0          # how much of the output the expectations have passed
        self.status = None

    def output(self):
        return self.data[self.out_fd]

    def errors(self):
        return self.data[self.err_fd]

    def transcript(self):
        return f"--- output ---\n{self.output()!r}\n--- errors ---\n{self.errors()!r}"

    def pump(self, timeout):
        """Collect whatever the process writes within timeout seconds."""
        if not self.open:
            time.sleep(timeout)
            return
        ready, _, _ = select.select(list(self.open), [], [], timeout)
        for fd in ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:     # EIO: the terminal's other side has closed
                chunk = b""
            if not chunk:
                self.open.discard(fd)
            elif fd in self.data:
                self.data[fd] += chunk

    def expect(self, pattern, timeout=TIMEOUT):
        """Wait for pattern in the output after the last match; returns what
        came before it since then."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            match = regex.search(self.output(), self.mark)
            if match:
                skipped = self.output()[self.mark:match.start()]
                self.mark = match.end()
                return skipped
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {pattern!r} in time\n{self.transcript()}")
            self.pump(left)

    def send(self, data):
        os.write(self.master, data)

    def wait_for_mode(self, canonical):
        """Wait until the terminal reads whole lines (canonical) or single keys.
        The editor prints its prompt before it switches to single keys, and
        keys that come earlier meet the terminal's own line discipline, which
        echoes them and treats control keys itself."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            lflag = termios.tcgetattr(self.master)[3]
            if bool(lflag & termios.ICANON) == canonical:
                return
            self.pump(0.01)
        raise AssertionError(f"terminal never in the expected mode\n{self.transcript()}")

    def prompt(self, pattern=PROMPT):
        """Wait for the prompt and for the editor to read keys after it."""
        self.expect(pattern)
        self.wait_for_mode(canonical=False)

    def line(self, keys, answer):
        """Type keys at the prompt, wait for the answer and the next prompt."""
        self.send(keys)
        self.expect(answer)
        self.prompt()

    def complete(self, typed, shown):
        """Type keys, then a Tab on its own, as a person does, and wait for the
        completed text: a Tab that comes with more keys after it is taken for
        part of a paste."""
        self.send(typed)
        self.expect(re.escape(typed))
        self.send(b"\t")
        self.expect(re.escape(shown))

    def interrupt_until(self, count):
        """Press Ctrl-C until the count-th interruption report appears. A press
        that lands just before the line starts is meant to be dropped, so a
        single one could be lost in a race; a repeat is what a person does."""
        for _ in range(int(TIMEOUT / 0.5)):
            self.send(CTRL_C)
            deadline = time.monotonic() + 0.5
            while time.monotonic() < deadline:
                if self.errors().count(INTERRUPTED) >= count:
                    return
                self.pump(0.05)
        raise AssertionError(f"Ctrl-C did not interrupt\n{self.transcript()}")

    def wait(self):
        """Wait for the process to end and return its wait status."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
                self.drain()
                return status
            self.pump(0.05)
        raise AssertionError(f"tolva did not end\n{self.transcript()}")

    def drain(self):
        deadline = time.monotonic() + TIMEOUT
        while self.open and time.monotonic() < deadline:
            self.pump(0.05)

    def close(self):
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        for fd in {self.master, self.err_fd, self.out_fd}:
            os.close(fd)


def history_lines(home):
    with open(os.path.join(home, ".tolva_history"), "rb") as f:
        return f.read().decode().split("\n")


class TerminalSession(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tolva-home-")
        self.sessions = []

    def tearDown(self):
        for session in self.sessions:
            session.close()
        for name in os.listdir(self.home):
            os.unlink(os.path.join(self.home, name))
        os.rmdir(self.home)

    def start(self, home="", stdout_to_pipe=False, stderr_to_terminal=False, args=()):
        session = Session(self.home if home == "" else home, stdout_to_pipe,
                          stderr_to_terminal, args)
        self.sessions.append(session)
        session.expect(rb"Enter code or 'bye' to exit:\r?\n")
        if stdout_to_pipe:
            session.expect(PROMPT)
        else:
            session.prompt()
        return session

    def test_editing_history_completion_and_interrupts(self):
        s = self.start()
        s.line(b":square dup * ;\r", rb"\r\nok\r\n")
        # Completion: a user word, a user alias, and sigil forms that keep the sigil.
        s.complete(b"7 squ", b"are ")
        s.line(b". cr\r", rb"\n49 \r\nok\r\n")
        s.line(b"( dup ) @twin\r", rb"\nok\r\n")
        s.complete(b"5 twi", b"n ")
        s.line(b"* . cr\r", rb"\n25 \r\nok\r\n")
        s.line(b"12 =total\r", rb"\nok\r\n")
        s.complete(b"$tot", b"al ")
        s.line(b". cr\r", rb"\n12 \r\nok\r\n")
        s.complete(b"1 +tot", b"al ")
        s.line(b"$total . cr\r", rb"\n13 \r\nok\r\n")
        s.complete(b"3 'squ", b"are ")
        s.line(b"execute . cr\r", rb"\n9 \r\nok\r\n")
        # History within the session: Up recalls the last line, which is not
        # stored again; Ctrl-R searches.
        s.line(UP + b"\r", rb"\n9 \r\nok\r\n")
        s.line(CTRL_R + b"+tot\r", rb"\n14 \r\nok\r\n")
        s.line(b"\r", rb"\nok\r\n")
        # Text in the terminal's encoding (UTF-8 here) arrives as typed.
        s.line("( h\u00e9 \u2192 ) .. cr\r".encode(), "\nh\u00e9 \u2192 \r\nok\r\n".encode())
        # Ctrl-C at the prompt drops the half-typed line, and does not stop the next.
        s.send(b"frob")
        s.expect(rb"frob")
        s.send(CTRL_C)
        s.prompt(rb"\^C\r\n" + PROMPT)
        s.line(b"1 . cr\r", rb"\n1 \r\nok\r\n")
        self.assertEqual(s.errors(), b"", s.transcript())
        # Ctrl-C stops a runaway line, which keeps what it did and gets no "ok".
        s.send(b"3 =before { } while { 1 } repeat\r")
        s.expect(rb"repeat\r\n")
        s.wait_for_mode(canonical=True)
        time.sleep(0.3)
        s.interrupt_until(1)
        self.assertNotIn(b"ok", s.expect(PROMPT), s.transcript())
        s.wait_for_mode(canonical=False)
        s.line(b"$before . 7 square . cr\r", rb"\n3 49 \r\nok\r\n")
        # Ctrl-C during "accept" ends the read, keeps the buffer, and reading goes on.
        s.send(b"accept\r")
        s.expect(rb"accept\r\n")
        s.wait_for_mode(canonical=True)
        s.line(b"first line\r", rb"first line\r\nok\r\n")
        s.send(b"accept\r")
        s.expect(rb"accept\r\n")
        s.wait_for_mode(canonical=True)
        time.sleep(0.3)
        s.interrupt_until(2)
        self.assertNotIn(b"ok", s.expect(PROMPT), s.transcript())
        s.wait_for_mode(canonical=False)
        s.line(b".input\r", rb"\nfirst line\r\nok\r\n")
        s.send(b"accept .input\r")
        s.expect(rb"accept \.input\r\n")
        s.wait_for_mode(canonical=True)
        s.line(b"again\r", rb"again\r\nagain\r\nok\r\n")
        # Ctrl-D on an empty line: a newline, then status 0.
        s.send(CTRL_D)
        status = s.wait()
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0,
                        f"wait status {status}\n{s.transcript()}")
        self.assertTrue(s.output()[s.mark:].endswith(b"\r\n"), s.transcript())
        self.assertEqual(s.errors(), INTERRUPTED * 2, s.transcript())

        path = os.path.join(self.home, ".tolva_history")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        # Every entered line, as completed and recalled; nothing blank or
        # dropped, nothing that "accept" read, and no line twice in a row.
        self.assertEqual(history_lines(self.home), [
            ":square dup * ;",
            "7 square . cr",
            "( dup ) @twin",
            "5 twin * . cr",
            "12 =total",
            "$total . cr",
            "1 +total $total . cr",
            "3 'square execute . cr",
            "1 +total $total . cr",
            "( h\u00e9 \u2192 ) .. cr",
            "1 . cr",
            "3 =before { } while { 1 } repeat",
            "$before . 7 square . cr",
            "accept",
            ".input",
            "accept .input",
            "",
        ])

    def test_a_pasted_tab_separates_tokens(self):
        # One write, as a paste arrives: each Tab is text, not a completion.
        s = self.start()
        s.line(b"1\t2 + . cr\r", rb"\n3 \r\nok\r\n")
        s.line(b":sq\tdup * ;\t4 sq . cr\r", rb"\n16 \r\nok\r\n")
        s.send(CTRL_D)
        self.assertEqual(s.wait(), 0, s.transcript())
        self.assertEqual(s.errors(), b"", s.transcript())
        self.assertEqual(history_lines(self.home), ["1\t2 + . cr", ":sq\tdup * ;\t4 sq . cr", ""])

    def test_ctrl_c_at_the_prompt_leaves_an_open_form(self):
        # Also a form that an included file left open, under the ready prompt.
        path = os.path.join(self.home, "open.tv")
        with open(path, "w") as f:
            f.write(":pending 1\n")
        s = self.start(args=["-i", path])
        s.send(CTRL_C)
        s.prompt(rb"\^C\r\n" + PROMPT)
        s.line(b"8 .\r", rb"\n8 ok\r\n")
        s.send(b":unfinished 1\r")
        s.prompt(rb"\nok\r\n\.\.\. ")
        s.send(b"2 3")
        s.expect(rb"2 3")
        s.send(CTRL_C)
        s.prompt(rb"\^C\r\n" + PROMPT)
        s.line(b"depth . cr\r", rb"\n0 \r\nok\r\n")
        s.line(b"unfinished pending\r", rb"\n")
        s.send(CTRL_D)
        self.assertEqual(s.wait(), 0, s.transcript())
        self.assertEqual(s.errors(), b"Domain error: unknown word - unfinished\n", s.transcript())

    def test_the_failing_token_is_marked_at_a_terminal_only(self):
        unknown = "Domain error: unknown word - "
        lines = [
            # typed, its report (None: the line runs), the line shown again, the mark,
            # and the lines after it
            ("5 sqaure .", unknown + "sqaure", "  5 sqaure .", "    ^~~~~~", []),
            # A pasted Tab: both lines reach the same tab stop.
            ("1\tfrob", unknown + "frob", "  1\tfrob", "   \t^~~~", []),
            # Two-byte letters take a column each, the ideograph two.
            ("( h\u00e9\u00e9 \u6f22 ) h\u00e9llo", unknown + "h\u00e9llo",
             "  ( h\u00e9\u00e9 \u6f22 ) h\u00e9llo", " " * 13 + "^~~~~", []),
            (":boom 1 0 frob ;", None, None, None, None),
            # An error inside a word marks the typed token that ran it, and says
            # which token of the word failed.
            ("2 boom 3", unknown + "frob", "  2 boom 3", "    ^~~~", ["  in boom, at frob"]),
            # A slip of the keys gets the nearest name.
            ("2 bom 3", unknown + "bom", "  2 bom 3", "    ^~~",
             ["unknown word 'bom'; did you mean 'boom'?"]),
            ("clear ( a ) 1 drop drop", "Out of range: stack underflow",
             "  clear ( a ) 1 drop drop", " " * 21 + "^~~~", []),
        ]
        reports = "".join(r + "\n" for _, r, _, _, _ in lines if r).encode()
        s = self.start(stderr_to_terminal=True)
        for typed, report, shown, mark, after in lines:
            if report is None:
                s.line(typed.encode() + b"\r", rb"\nok\r\n")
                continue
            s.send(typed.encode() + b"\r")
            told = "".join(line + "\r\n" for line in [report, shown, mark, *after])
            self.assertTrue(s.expect(PROMPT).endswith(f"\r\n{told}".encode()), s.transcript())
            s.wait_for_mode(canonical=False)
        # Run token by token, a runaway line still stops at Ctrl-C, marked where it was.
        s.send(b"{ } while { 1 } repeat\r")
        s.expect(rb"repeat\r\n")
        s.wait_for_mode(canonical=True)
        for _ in range(int(TIMEOUT / 0.5)):
            s.send(CTRL_C)
            try:
                s.expect(rb"Runtime error: interrupted\r\n", timeout=0.5)
                break
            except AssertionError:
                pass
        else:
            self.fail(f"Ctrl-C did not interrupt\n{s.transcript()}")
        # A press that lands while "{ 1" is still gathering leaves that form open.
        shown, mark, *chain, rest = s.expect(rb"(\? |\.\.\. )").split(b"\r\n")
        self.assertEqual((shown, rest), (b"  { } while { 1 } repeat", b""), s.transcript())
        # The loop "repeat" runs may be said as well.
        for entry in chain:
            self.assertTrue(entry.startswith(b"  in block"), s.transcript())
        # Mostly "repeat" is running, but the press may land during any token.
        tokens = {t.start(): len(t.group()) for t in re.finditer(rb"\S+", shown)}
        caret = mark.find(b"^")
        self.assertIn(caret, tokens, s.transcript())
        self.assertEqual(mark, b" " * caret + b"^" + b"~" * (tokens[caret] - 1), s.transcript())
        s.wait_for_mode(canonical=False)
        # With standard error elsewhere, it gets the report lines alone.
        s = self.start(stderr_to_terminal=False)
        for typed, _, _, _, _ in lines:
            s.line(typed.encode() + b"\r", rb"\n")
        s.send(CTRL_D)
        self.assertEqual(s.wait(), 0, s.transcript())
        self.assertEqual(s.errors(), reports, s.transcript())
        # Through pipes, the bytes of the plain loop.
        piped = subprocess.run([TOLVA],
                               input="".join(t + "\n" for t, _, _, _, _ in lines).encode(),
                               capture_output=True, timeout=TIMEOUT)
        self.assertEqual(piped.stderr, reports)
        self.assertTrue(piped.stdout.endswith(b"exit:\n? ? ? ? ok\n? ? ? ? "), piped.stdout)

    def test_help_on_the_word_at_the_cursor(self):
        # F1 and Alt-H, as terminals send them; the line being typed is drawn again.
        s = self.start()
        s.line(b":cube dup dup * * ;\r", rb"\nok\r\n")
        s.line(b"12 =total\r", rb"\nok\r\n")
        cases = [
            (b"dup", F1, b"dup ( a -- a a )  copies the top value"),
            (b"2 cube 3", b"\x1b[D\x1b[D" + ALT_H, b":cube dup dup * * ;"),
            (b"$total", ALT_H, b"( -- v )  $NAME pushes the value of the variable NAME; total = 12"),
            (b"?cubee", F1_CONSOLE, b"( -- )  ?NAME shows what NAME is; 'cubee' is no word"),
            (b"clear", F1, b"clear ( ... -- )  removes every value from the stack"),
            (b"cubee", F1, b"'cubee' is no word; did you mean 'cube'?"),
        ]
        for typed, key, help in cases:
            with self.subTest(typed=typed):
                s.send(typed)
                s.expect(re.escape(typed))
                s.send(key)
                s.expect(re.escape(b"\r\n" + help + b"\r"))
                s.expect(re.escape(b"? " + typed))
                s.send(CTRL_C)
                s.prompt(rb"\^C\r\n" + PROMPT)
        # An Escape that begins no help key reaches the editor as ever: Alt-B moves
        # back a word, so "3 " goes before "+".
        s.send(b"1 2 +")
        s.expect(rb"1 2 \+")
        s.send(b"\x1bb3 \r")
        s.expect(rb"\r\nok\r\n")
        s.prompt()
        s.line(b".s\r", rb"\n1 5 \r\nok\r\n")
        s.send(CTRL_D)
        self.assertEqual(s.wait(), 0, s.transcript())
        self.assertEqual(s.errors(), b"", s.transcript())

    def test_reports_at_the_prompt_and_ctrl_d_with_a_form_open(self):
        path = os.path.join(self.home, "inner.tv")
        with open(path, "w") as f:
            f.write("1\n2 frob\n")
        s = self.start(stderr_to_terminal=True)
        s.line(b":cube dup dup * * ;\r", rb"\nok\r\n")
        # Output left mid-line: the report starts on a line of its own.
        s.send(b"3 cube . 2 cubee\r")
        self.assertTrue(s.expect(PROMPT).endswith(
            b"\r\n27 \r\nDomain error: unknown word - cubee\r\n"
            b"  3 cube . 2 cubee\r\n"
            b"             ^~~~~\r\n"
            b"unknown word 'cubee'; did you mean 'cube'?\r\n"), s.transcript())
        s.wait_for_mode(canonical=False)
        # An included file's line comes first, then the typed line that included it.
        s.send(f"( {path} ) included\r".encode())
        self.assertTrue(s.expect(PROMPT).endswith(
            f"\r\nDomain error: unknown word - frob\r\n"
            f"{path}:2:3: in frob\r\n"
            f"  2 frob\r\n"
            f"    ^~~~\r\n"
            f"  ( {path} ) included\r\n"
            f"  {' ' * (len(path) + 5)}^~~~~~~~\r\n".encode()), s.transcript())
        s.wait_for_mode(canonical=False)
        # Ctrl-D with a definition open says what it drops.
        s.send(b":unfinished 1 2\r")
        s.prompt(rb"\nok\r\n\.\.\. ")
        s.send(CTRL_D)
        self.assertEqual(s.wait(), 0, s.transcript())
        self.assertTrue(s.output().endswith(
            b"\r\n(dropped: an open form that ';' would have closed, 2 tokens gathered)\r\n"),
            s.transcript())

    def test_warnings_before_a_typed_line_runs(self):
        # (typed, the check, the mark under the line, what the line then writes)
        cases = [
            (b"2 3+ . cr", b"number-prefix", b"    ^~", b"3 \r\nok\r\n"),
            (b"clear 3 -5 depth . cr", b"sign-sigil", b"          ^~", b"0 \r\nok\r\n"),
            # The empty name then makes "sq" a word that does not exist, twice told.
            (b": sq dup * ;", b"empty-name", b"  ^", b"ok\r\n"),
            (b"1 ] depth . cr", b"stray-closer", b"    ^", b"1 \r\nok\r\n"),
            (b":late 1 nosuch ;", b"unknown-word", b"          ^~~~~~", b"ok\r\n"),
            (b"clear [ 1 . ]5 times", b"unclosed-form", b"        ^", b"ok\r\n"),
        ]
        s = self.start(stderr_to_terminal=True)
        for typed, check, mark, then in cases:
            with self.subTest(typed=typed):
                s.send(typed + b"\r")
                told = s.expect(re.escape(then))
                self.assertIn(b"[" + check + b"]\r\n  " + typed + b"\r\n" + mark + b"\r\n", told,
                              s.transcript())
                self.assertTrue(told.startswith(typed + b"\r\nwarning: "), s.transcript())
                s.prompt(rb"(\? |\.\.\. )")
        # The unclosed block swallows the lines after it, as ever; a typo that runs at
        # once gets its report alone, not a warning as well.
        s.send(CTRL_C)
        s.prompt(rb"\^C\r\n" + PROMPT)
        s.send(b"frob\r")
        self.assertNotIn(b"warning", s.expect(PROMPT), s.transcript())
        s.send(CTRL_D)
        self.assertEqual(s.wait(), 0, s.transcript())
        # Through pipes the same lines write what they always did.
        piped = subprocess.run([TOLVA], input=b"".join(t + b"\n" for t, _, _, _ in cases),
                               capture_output=True, timeout=TIMEOUT)
        self.assertEqual(piped.stderr, b"")
        self.assertTrue(piped.stdout.endswith(
            b"exit:\n? 3 \nok\n? 0 \nok\n? ok\n? 1 \nok\n? ok\n? ok\n... "), piped.stdout)

    def test_a_resize_redraws_the_line_being_typed(self):
        s = self.start()
        s.send(b"1 2 + . cr")
        s.expect(rb"1 2 \+ \. cr")
        fcntl.ioctl(s.master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 40, 0, 0))
        s.expect(rb"\? 1 2 \+ \. cr")
        s.line(b"\r", rb"\n3 \r\nok\r\n")

    def test_history_is_loaded_and_capped(self):
        path = os.path.join(self.home, ".tolva_history")
        old = [f"( old {n} ) .." for n in range(1000)]
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, ("\n".join(old[:500] + [""] + old[500:]) + "\n").encode())
        os.close(fd)
        s = self.start()
        s.line(UP + b"\r", rb"\nold 999 ok\r\n")
        s.line(b"2 . cr\r", rb"\n2 \r\nok\r\n")
        s.send(CTRL_D)
        self.assertEqual(s.wait(), 0, s.transcript())
        # The recalled last line is not stored twice; the new one pushes the oldest out.
        self.assertEqual(history_lines(self.home), old[1:] + ["2 . cr", ""])
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

    def write_history(self, content, name=".tolva_history"):
        path = os.path.join(self.home, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, content)
        os.close(fd)
        return path

    def read_history(self, name=".tolva_history"):
        with open(os.path.join(self.home, name), "rb") as f:
            return f.read()

    def test_history_written_elsewhere_is_recalled_and_kept(self):
        # Bytes that are no UTF-8, a NUL, and a last line without its newline.
        cases = [
            (b"( a\xffb ) .. cr\n", b"a\xffb \r\n"),
            (b"( c\xe2\x82 ) .. cr\n", b"c\xe2\x82 \r\n"),
            (b"( d\x00e ) .. cr\n", b"d\x00e \r\n"),
            ("( \U000f0041 ) .. cr\n".encode(), "\U000f0041 \r\n".encode()),
        ]
        for entry, answer in cases:
            with self.subTest(entry=entry):
                oldest = b"1 . cr\n"
                self.write_history(oldest + entry + b"2 . cr")
                s = self.start()
                # Up past every entry reaches the oldest; each recalled one runs
                # as it was written.
                s.line(UP * 3 + b"\r", rb"\n1 \r\nok\r\n")
                s.line(UP * 3 + b"\r", re.escape(b"\n" + answer + b"ok\r\n"))
                s.line(UP * 3 + b"\r", rb"\n2 \r\nok\r\n")
                s.send(CTRL_D)
                self.assertEqual(s.wait(), 0, s.transcript())
                self.assertEqual(self.read_history(), oldest + entry + b"2 . cr\n" + oldest +
                                 entry + b"2 . cr\n")
                s.close()
                self.sessions.remove(s)

    def test_capped_history_replaces_the_target_of_a_link(self):
        old = [f"( old {n} ) ..".encode() for n in range(1000)]
        target = self.write_history(b"\n".join(old) + b"\n", name="kept_history")
        os.chmod(target, 0o640)
        link = os.path.join(self.home, ".tolva_history")
        os.symlink("kept_history", link)
        s = self.start()
        s.line(b"2 . cr\r", rb"\n2 \r\nok\r\n")
        s.send(CTRL_D)
        self.assertEqual(s.wait(), 0, s.transcript())
        self.assertEqual(os.readlink(link), "kept_history")
        self.assertEqual(self.read_history("kept_history"),
                         b"\n".join(old[1:] + [b"2 . cr"]) + b"\n")
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
        self.assertEqual(sorted(os.listdir(self.home)), [".tolva_history", "kept_history"])

    def test_without_home_there_is_no_history_file(self):
        stray = "/.tolva_history"   # where an empty HOME would put it
        existed = os.path.exists(stray)
        s = self.start(home=None)
        s.line(b"1 . cr\r", rb"\n1 \r\nok\r\n")
        s.line(UP + b"\r", rb"\n1 \r\nok\r\n")
        s.send(CTRL_D)
        self.assertEqual(s.wait(), 0, s.transcript())
        if not existed:
            self.assertFalse(os.path.exists(stray))

    def test_output_to_a_pipe_is_the_plain_loop(self):
        # With only stdin at the terminal, the bytes are those of a piped run and
        # Ctrl-C keeps its default action.
        s = self.start(stdout_to_pipe=True)
        s.send(b"1 . cr\r")
        s.expect(rb"1 \nok\n\? ")
        s.send(CTRL_C)
        status = s.wait()
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT,
                        f"wait status {status}\n{s.transcript()}")
        self.assertTrue(s.output().startswith(b"Welcome to "), s.transcript())
        self.assertTrue(s.output().endswith(b"\nEnter code or 'bye' to exit:\n? 1 \nok\n? "),
                        s.transcript())


def main():
    global TOLVA
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    TOLVA = os.path.abspath(sys.argv[1])
    if sys.argv[2].upper() not in ("ON", "1", "TRUE", "YES"):
        print("tolva was built without line editing: skipped")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
