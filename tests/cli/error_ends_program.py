#!/usr/bin/env python3
"""An error ends a PROGRAM run with status 2, whatever kind of error it is.

Usage: error_ends_program.py TOLVA

Each case is a program file: the one report line goes to standard error, the
output of earlier tokens and lines stays written, and nothing after the
failing token runs, neither the rest of its line nor the line that every case
gets appended ("9 . cr"). A script test can hold one such run only, so the
cases share this table.
"""

import os
import subprocess
import sys
import tempfile
import unittest

TOLVA = ""

# (what fails, program, standard output, standard error)
CASES = [
    ("unknown word", "1 . cr\n2 . foo 3 .\n", "1 \n2 ",
     "Domain error: unknown word - foo\n"),
    ("mod by zero", "1 . 7 0 mod 2 .\n", "1 ",
     "Domain error: division by zero\n"),
    ("stack word short of elements", "1 . 2 swap 3 .\n", "1 ",
     "Out of range: Stack underflow in swap\n"),
    ("nesting too deep", ":r r ;\n1 . cr r 2 .\n", "1 \n",
     "Runtime error: nesting too deep\n"),
]


class ErrorEndsProgram(unittest.TestCase):

    def test_each_error_ends_the_run_with_status_2(self):
        with tempfile.TemporaryDirectory(prefix="tolva-program-") as scratch:
            for number, (what, program, out, err) in enumerate(CASES):
                with self.subTest(what):
                    path = os.path.join(scratch, f"case{number}.tv")
                    with open(path, "w") as f:
                        f.write(program + "9 . cr\n")
                    run = subprocess.run([TOLVA, path], stdin=subprocess.DEVNULL,
                                         capture_output=True, timeout=60)
                    self.assertEqual(run.stdout.decode(), out)
                    self.assertEqual(run.stderr.decode(), err)
                    self.assertEqual(run.returncode, 2)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    TOLVA = sys.argv.pop()
    unittest.main()
