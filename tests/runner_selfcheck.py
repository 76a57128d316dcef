#!/usr/bin/env python3
"""Check that run_scripts.py passes good runs and catches bad ones.

A fake interpreter stands in for Tolva: it reads the script it is given
and obeys one command per line (out, err, exit, segv, sleep, ...), so each
test script states both what the "interpreter" does and what the runner
should expect of it.
"""

import os
import re
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                      "run_scripts.py")

FAKE = r'''
import codecs, os, resource, signal, sys, time

script = next((a for a in sys.argv[1:] if a.endswith(".tv")), None)
if len(sys.argv) == 1:                  # a plain start: banner, then prompt
    sys.stdout.write("Fake v1\nready:\n? ")
    sys.exit(0)
if script is None:
    print("ARGS " + "|".join(sys.argv[1:]))
    sys.exit(0)
out = sys.stdout.buffer
for line in open(script, "rb").read().decode().split("\n"):
    line = line.split(" \\ ")[0]        # drop a trailing comment
    if not line or line.startswith("\\"):
        continue
    word, _, rest = line.partition(" ")
    if word == "out":
        out.write(rest.encode() + b"\n")
    elif word == "outx":
        out.write(codecs.escape_decode(rest.encode())[0])
    elif word == "err":
        out.flush()
        sys.stderr.write(rest + "\n")
    elif word == "cat":
        out.write(sys.stdin.buffer.read())
    elif word == "env":
        out.write(os.environ.get(rest, "<unset>").encode() + b"\n")
    elif word == "stack":
        out.write(b"%d\n" % resource.getrlimit(resource.RLIMIT_STACK)[0])
    elif word == "argv":
        here = os.path.dirname(script)
        shown = ["<S>" if a == script else "<D>" if a == here else a
                 for a in sys.argv[1:]]
        out.write(("|".join(shown) + "\n").encode())
    elif word == "exit":
        out.flush()
        sys.exit(int(rest))
    elif word == "segv":
        out.flush()
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        os.kill(os.getpid(), signal.SIGSEGV)
    elif word == "sleep":
        out.flush()
        time.sleep(float(rest))
'''

# Scripts the runner must pass: name -> body.
PASSING = {
    "plain.tv": """
        out 1 2 3 \\ expect: 1 2 3
        out trailing spaces··
        \\ expect: trailing spaces··
        out
        \\ expect:·
    """,
    "set.tv": """
        out c a b·
        \\ expect set: a b c·
        out done
        \\ expect: done
    """,
    "stdin.tv": """
        cat
        \\ stdin: first line
        \\ stdin no newline: last
        \\ expect: first line
        \\ expect no newline: last
    """,
    "status_and_stderr.tv": """
        out before
        err oops: bad word
        exit 3
        \\ expect: before
        \\ expect error: oops: bad word
        \\ status: 3
    """,
    "escaped.tv": """
        outx A\\x00B\\tC\\n\\xff\\n
        \\ expect (escaped): A\\x00B\\tC
        \\ expect (escaped): \\xff
    """,
    "args.tv": """
        argv
        \\ args: -x %s "two words" %d 100%%
        \\ expect: -x|<S>|two words|<D>|100%
    """,
    "args_no_script.tv": """
        \\ args: --version "a b"
        \\ expect: ARGS --version|a b
    """,
    "env_and_stack.tv": """
        env TOLVA_CHECK
        stack
        \\ env: TOLVA_CHECK=a=b·
        \\ ulimit-s: 2048
        \\ expect: a=b·
        \\ expect: 2097152
    """,
    "banner.tv": """
        out Fake v1
        out ready:
        out 3
        \\ expect banner:
        \\ expect: 3
    """,
    "empty_stdin.tv": """
        cat
        out end
        \\ expect: end
    """,
}

# Scripts the runner must fail: name -> (body, text the report must show).
FAILING = {
    "wrong_output.tv": ("""
        out one
        out 2 3·
        \\ expect: one
        \\ expect: 2 4·
    """, r"stdout line 2 \(expected by script line 4\), column 3 differs"
         r":\n\s+expected:\s+2·4·\n\s+got:\s+2·3·"),
    "missing_line.tv": ("""
        out one
        \\ expect: one
        \\ expect: two
    """, r"stdout line 2 .*\n\s+expected:\s+two\n\s+got:\s+<end of output>"),
    "extra_line.tv": ("""
        out one
        out two
        \\ expect: one
    """, r"expected:\s+<end of output>\n\s+got:\s+two"),
    "newline_at_end.tv": ("""
        out one
        \\ expect no newline: one
    """, r"one  \[no newline at end\]"),
    "missing_newline.tv": ("""
        outx 12
        \\ expect: 1
    """, r"expected:\s+1\n\s+got:\s+12  \[no newline at end\]"),
    "set_mismatch.tv": ("""
        out c a a·
        \\ expect set: a b c·
    """, r"expected \(any order\):\s+a·b·c·"),
    "set_trailing.tv": ("""
        out ·b a
        \\ expect set: a b·
    """, r"stdout line 1 .*\n\s+expected \(any order\):\s+a·b·\n"
         r"\s+got:\s+·b·a\n"),
    "wrong_stderr.tv": ("""
        err actual problem
        \\ expect error: expected problem
    """, r"stderr line 1 .*differs.*\n.*expected:\s+expected·problem"
         r"(.|\n)*got stderr \(15 bytes\):\n\s+\| actual·problem"),
    "wrong_status.tv": ("""
        exit 4
        \\ status: 3
    """, r"exit status 4, expected 3"),
    "unexpected_status.tv": ("""
        out fine
        exit 1
        \\ expect: fine
    """, r"exit status 1, expected 0"),
    "crash.tv": ("""
        out partial
        segv
        \\ expect: partial
    """, r"crashed: killed by SIGSEGV"),
    "crash_expected_status.tv": ("""
        segv
        \\ status: 139
    """, r"crashed: killed by SIGSEGV"),
    "timeout.tv": ("""
        sleep 30
    """, r"timed out after 1 s"),
    "typo.tv": ("""
        out x
        \\ expect errors: x
    """, r"script line 2: unrecognised directive"),
    "wrong_banner.tv": ("""
        out Fake v2
        out ready:
        \\ expect banner:
    """, r"stdout line 1 \(expected by script line 3\), column 7 differs"
         r":\n\s+expected:\s+Fake·v1\n\s+got:\s+Fake·v2"),
    "late_banner.tv": ("""
        out x
        \\ expect: x
        \\ expect banner:
    """, r"script line 3: 'expect banner' after stdout expected at line 2"),
    "after_no_newline.tv": ("""
        \\ expect no newline: a
        \\ expect: b
    """, r"script line 2: stdout expected after"),
}


def write(path, body):
    # "·" stands for a space that must survive editors trimming lines.
    with open(path, "w") as f:
        f.write(textwrap.dedent(body).lstrip("\n").replace("·", " "))


def run(*args):
    started = time.monotonic()
    proc = subprocess.run([sys.executable, RUNNER, *args],
                          capture_output=True, text=True, timeout=60)
    return proc, time.monotonic() - started


class RunnerSelfCheck(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # A space in the path checks that arguments are never re-split.
        cls.tmp = tempfile.TemporaryDirectory(prefix="tolva check ")
        root = cls.tmp.name
        cls.fake = os.path.join(root, "fake-tolva")
        with open(cls.fake, "w") as f:
            f.write(f"#!{sys.executable}\n{FAKE}")
        os.chmod(cls.fake, 0o755)
        cls.good = os.path.join(root, "good")
        cls.bad = os.path.join(root, "bad")
        os.makedirs(os.path.join(cls.good, "nested"))
        os.makedirs(cls.bad)
        os.makedirs(os.path.join(root, "empty"))
        for name, body in PASSING.items():
            write(os.path.join(cls.good, name), body)
        write(os.path.join(cls.good, "nested", "deep.tv"),
              "out deep \\ expect: deep\n")
        write(os.path.join(cls.good, "ignored.txt"), "out never\n")
        for name, (body, _) in FAILING.items():
            write(os.path.join(cls.bad, name), body)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def summary(self, proc):
        lines = proc.stdout.splitlines()
        self.assertTrue(lines, proc.stderr)
        return lines[-1]

    def test_good_scripts_pass(self):
        proc, _ = run(self.fake, self.good)
        self.assertEqual(self.summary(proc),
                         f"{len(PASSING) + 1} passed, 0 failed", proc.stdout)
        self.assertEqual(proc.returncode, 0)

    def test_each_bad_script_fails_with_its_reason(self):
        for name, (_, pattern) in FAILING.items():
            with self.subTest(name):
                proc, elapsed = run("--timeout", "1", self.fake,
                                    os.path.join(self.bad, name))
                self.assertEqual(self.summary(proc), "0 passed, 1 failed",
                                 proc.stdout)
                self.assertEqual(proc.returncode, 1)
                self.assertIn(f"FAIL {os.path.join(self.bad, name)}",
                              proc.stdout)
                self.assertRegex(proc.stdout, pattern)
                self.assertLess(elapsed, 8)

    def test_mixed_run_in_parallel_keeps_sorted_order(self):
        proc, _ = run("-j", "8", "--timeout", "1", self.fake, self.bad,
                      self.good)
        self.assertEqual(self.summary(proc),
                         f"{len(PASSING) + 1} passed, {len(FAILING)} failed")
        self.assertEqual(proc.returncode, 1)
        listed = re.findall(r"^(?:PASS|FAIL) (.*)$", proc.stdout, re.M)
        self.assertEqual(len(listed), len(PASSING) + len(FAILING) + 1)
        self.assertEqual(listed, sorted(listed))
        self.assertNotIn("ignored.txt", proc.stdout)

    def test_wrap_prefixes_every_run(self):
        path = os.path.join(self.good, "..", "wrapped.tv")
        write(path, "env WRAPPED\n\\ expect: yes\n")
        proc, _ = run("--wrap", "env WRAPPED=yes", self.fake, path)
        self.assertEqual(self.summary(proc), "1 passed, 0 failed",
                         proc.stdout)
        proc, _ = run(self.fake, path)
        self.assertEqual(self.summary(proc), "0 passed, 1 failed",
                         proc.stdout)

    def test_no_scripts_is_an_error(self):
        proc, _ = run(self.fake, os.path.join(self.tmp.name, "empty"))
        self.assertEqual(self.summary(proc), "0 passed, 0 failed")
        self.assertNotEqual(proc.returncode, 0)

    def test_missing_path_or_binary_is_an_error(self):
        proc, _ = run(self.fake, os.path.join(self.tmp.name, "nowhere"))
        self.assertEqual(proc.returncode, 2)
        proc, _ = run(os.path.join(self.tmp.name, "no-tolva"), self.good)
        self.assertEqual(proc.returncode, 2)


if __name__ == "__main__":
    unittest.main()
