#!/usr/bin/env python3
"""What an error report says at a terminal, and that pipes and files get the
report line alone, byte for byte as ever.

Usage: reports_test.py TOLVA

Each case runs a PROGRAM, an included file or -e code three ways: with all
three standard streams on a pseudo-terminal (80 columns), with standard output
and standard error to pipes, and with them to files. At the terminal the
report is followed by where the error arose, the words that ran and the error
in plain words; through pipes and files, standard output and standard error
are exactly the bytes of the plain report, and the status is the same.
"""

import fcntl
import os
import pty
import select
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

TOLVA = ""
TIMEOUT = 20.0

PROGRAM = """10 =total
1 2 + . cr
:avg + 2 / ;
:report avg . ;
$total $totl + .
"""
INNER = "1 2\n  3 frob 4\n"
OUTER = "( a ) .. cr\n1 ( inner.tv ) included 5\n"
WIDE = "( " + "x" * 3490 + " ) oops"

# (what, arguments, standard output, the plain report, what follows it at the
# terminal, status). Through pipes and files standard error is the report
# alone; at the terminal the report and what follows it come after the output.
CASES = [
    ("a program's unset variable, with the nearest name",
     ["prog.tv"], "3 \n", "Out of range: _Map_base::at\n",
     "prog.tv:5:8: in $totl\n"
     "  $total $totl + .\n"
     "         ^~~~~\n"
     "variable 'totl' is not set; did you mean 'total'?\n", 2),
    ("an included file's line, then the line that included it",
     ["outer.tv"], "a \n", "Domain error: unknown word - frob\n",
     "inner.tv:2:5: in frob\n"
     "    3 frob 4\n"
     "      ^~~~\n"
     "outer.tv:2:16: in included\n"
     "  1 ( inner.tv ) included 5\n"
     "                 ^~~~~~~~\n", 2),
    ("the command line, on the second line of its code",
     ["-e", "1 2 +\n3 nope 4"], "", "Domain error: unknown word - nope\n",
     "<command line>:2:3: in nope\n"
     "  3 nope 4\n"
     "    ^~~~\n", 2),
    ("the words that ran, innermost first",
     ["-e", ":avg + 2 / ; :report avg . ; clear 1 report"], "",
     "Out of range: stack underflow\n",
     "<command line>:1:38: in report\n"
     "  :avg + 2 / ; :report avg . ; clear 1 report\n"
     "                                       ^~~~~~\n"
     "  in avg, at +\n"
     "  in report, at avg\n", 2),
    ("blocks and the loop that ran them",
     ["-e", ":w $i 500 - drop drop ; [ w ] 1000 times"], "",
     "Out of range: stack underflow\n",
     "<command line>:1:36: in times\n"
     "  :w $i 500 - drop drop ; [ w ] 1000 times\n"
     "                                     ^~~~~\n"
     "  in w, at drop\n"
     "  in block, at w\n", 2),
    ("at most ten entries, and the count of the rest",
     ["-e", ":c 1 - dup [ c ] iftrue 1 0 frob ; 12 c"], "",
     "Domain error: unknown word - frob\n",
     "<command line>:1:39: in c\n"
     "  :c 1 - dup [ c ] iftrue 1 0 frob ; 12 c\n"
     "                                        ^\n"
     "  in c, at frob\n"
     + "  in block, at c\n  in c, at iftrue\n" * 4 +
     "  in block, at c\n"
     "  ... and 13 more\n", 2),
    ("a number out of range, after output left mid-line",
     ["-e", "3 . 1e999"], "3 ", "Out of range: stod\n",
     "<command line>:1:5: in 1e999\n"
     "  3 . 1e999\n"
     "      ^~~~~\n"
     "1e999 is out of the range of a double\n", 2),
    ("a line wider than the terminal, as a window around its token",
     ["-e", WIDE], "", "Domain error: unknown word - oops\n",
     "<command line>:1:3496: in oops\n"
     "  ..." + "x" * 67 + " ) oops\n"
     "     " + " " * 70 + "^~~~\n", 2),
    ("a wide line's window, cut at both ends",
     ["-e", "1 " + WIDE + " " + "y" * 200], "", "Domain error: unknown word - oops\n",
     "<command line>:1:3498: in oops\n"
     "  ..." + "x" * 22 + " ) oops " + "y" * 41 + "...\n"
     "     " + " " * 25 + "^~~~\n", 2),
    ("a program that cannot be opened", ["exmaples/fizzbuzz.tv"], "", "",
     "tolva: cannot open 'exmaples/fizzbuzz.tv': No such file or directory\n", 2),
    ("a name that looks like an option", ["--verbose"], "", "",
     "tolva: '--verbose' is no option; cannot open it as a program: "
     "No such file or directory\n", 2),
    ("a directory", ["."], "", "", "tolva: cannot open '.': Is a directory\n", 2),
    ("a run without an error says nothing more",
     ["-e", "1 2 + ."], "3 ", "", "", 0),
]


def run_at_terminal(arguments, cwd, keys=b""):
    """All three standard streams on one pseudo-terminal of 80 columns; returns
    what it showed, with the terminal's line ends made plain, and the status.
    keys are typed once the prompt shows."""
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
            env = dict(os.environ, TERM="xterm", LC_ALL="C.UTF-8")
            os.execve(TOLVA, [TOLVA, *arguments], env)
        finally:
            os._exit(127)
    shown = b""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if not ready:
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:     # EIO: the program has ended
            break
        if not chunk:
            break
        shown += chunk
        if keys and shown.endswith(b"? "):
            time.sleep(0.2)     # until the editor reads keys
            os.write(master, keys)
            keys = b""
    _, status = os.waitpid(pid, 0)
    os.close(master)
    return shown.replace(b"\r\n", b"\n").decode(), os.waitstatus_to_exitcode(status)


class Reports(unittest.TestCase):

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="tolva-reports-")
        for name, text in [("prog.tv", PROGRAM), ("inner.tv", INNER), ("outer.tv", OUTER)]:
            with open(os.path.join(self.scratch.name, name), "w") as f:
                f.write(text)

    def tearDown(self):
        self.scratch.cleanup()

    def test_a_terminal_is_told_more_and_pipes_and_files_the_report_alone(self):
        for what, arguments, out, report, told, status in CASES:
            with self.subTest(what):
                # Output that ended mid-line puts the report on a line of its own.
                gap = "\n" if out and not out.endswith("\n") and (report or told) else ""
                shown, code = run_at_terminal(arguments, self.scratch.name)
                self.assertEqual(shown, out + gap + report + told)
                self.assertEqual(code, status)
                piped = subprocess.run([TOLVA, *arguments], cwd=self.scratch.name,
                                       stdin=subprocess.DEVNULL, capture_output=True,
                                       timeout=TIMEOUT)
                self.assertEqual((piped.stdout, piped.stderr, piped.returncode),
                                 (out.encode(), report.encode(), status))
                with open(os.path.join(self.scratch.name, "out"), "w+b") as o, \
                        open(os.path.join(self.scratch.name, "err"), "w+b") as e:
                    code = subprocess.run([TOLVA, *arguments], cwd=self.scratch.name,
                                          stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                                          timeout=TIMEOUT).returncode
                    o.seek(0)
                    e.seek(0)
                    self.assertEqual((o.read(), e.read(), code),
                                     (out.encode(), report.encode(), status))

    def test_an_included_file_that_fails_at_the_prompt(self):
        # -i runs the file before the loop: its report and where, then the loop goes on.
        shown, code = run_at_terminal(["-i", "outer.tv"], self.scratch.name, keys=b"\x04")
        self.assertEqual(code, 0)
        self.assertIn("Domain error: unknown word - frob\n"
                      "inner.tv:2:5: in frob\n"
                      "    3 frob 4\n"
                      "      ^~~~\n"
                      "outer.tv:2:16: in included\n", shown)
        self.assertIn("Failed to include outer.tv\n", shown)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    TOLVA = os.path.abspath(sys.argv.pop())
    unittest.main()
