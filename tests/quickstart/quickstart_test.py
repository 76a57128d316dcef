#!/usr/bin/env python3
"""Check ./quickstart without a network and without touching the machine.

Usage: quickstart_test.py QUICKSTART

Each case copies the script into a scratch folder and runs it with a PATH that
holds only fakes and a few harmless tools: dpkg-query answers from a list of
installed packages, apt-get and sudo write what they were asked to a log, id
reports the user, cmake logs its arguments, and build/release/tolva is a stub
that shows its arguments and its standard input.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

QUICKSTART = ""
RUN_PACKAGES = ["g++", "cmake", "ninja-build", "libedit-dev"]
TEST_PACKAGES = RUN_PACKAGES + ["libgtest-dev", "libgmock-dev", "python3", "groff-base", "pkgconf",
                                "nlohmann-json3-dev", "neovim", "vim", "dpkg-dev", "lintian"]

FAKES = {
    "dpkg-query": r"""
        for package in $FAKE_INSTALLED; do
          if [ "$package" = "${*: -1}" ]; then printf 'install ok installed'; exit 0; fi
        done
        echo "dpkg-query: no packages found matching ${*: -1}" >&2
        exit 1
    """,
    # Records who asked, with what environment and what standard input.
    "apt-get": r"""
        echo "apt-get $* | uid=$FAKE_UID frontend=${DEBIAN_FRONTEND:-} stdin=$(readlink /proc/$$/fd/0)" >>"$FAKE_LOG"
    """,
    "sudo": r"""
        [ "$1" = -n ] || { echo "sudo without -n" >>"$FAKE_LOG"; exit 1; }
        shift
        if [ "$FAKE_SUDO" != ok ]; then echo "sudo: a password is required" >&2; exit 1; fi
        [ "$1" = true ] || echo "sudo -n $1" >>"$FAKE_LOG"
        FAKE_UID=0 exec "$@"
    """,
    "id": r"""
        [ "$1" = -u ] && echo "$FAKE_UID"
    """,
    "cmake": r"""
        echo "cmake $*" >>"$FAKE_LOG"
        echo "cmake's own output"
    """,
}
# Real tools the script may use; nothing else is on its PATH.
TOOLS = ["bash", "env", "grep", "dirname", "nproc", "readlink", "cat", "true"]


class Machine:
    """A scratch copy of the script and a PATH of fakes."""

    def __init__(self, root, installed, uid=0, sudo=None):
        self.root = root
        self.log = os.path.join(root, "log")
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        for name, body in FAKES.items():
            if name == "sudo" and sudo is None:
                continue
            self.write(os.path.join(bin_dir, name),
                       "#!/bin/bash\n" + textwrap.dedent(body).lstrip())
        for tool in TOOLS:
            os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
        self.script = os.path.join(root, "quickstart")
        shutil.copy(QUICKSTART, self.script)
        self.env = {
            "PATH": bin_dir,
            "FAKE_INSTALLED": " ".join(installed),
            "FAKE_UID": str(uid),
            "FAKE_SUDO": sudo or "",
            "FAKE_LOG": self.log,
        }

    @staticmethod
    def write(path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def run(self, *args, stdin=b""):
        return subprocess.run(["bash", self.script, *args], input=stdin, env=self.env,
                              capture_output=True, timeout=30)

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()


def apt_calls(packages, uid=0, via_sudo=False):
    """The log of an update and an install of packages, non-interactive, stdin closed."""
    tail = f"uid={uid} frontend=noninteractive stdin=/dev/null"
    sudo = ["sudo -n env"] if via_sudo else []
    return sudo + [f"apt-get update -q | {tail}"] + sudo + [
        f"apt-get install -y -q --no-install-recommends {' '.join(packages)} | {tail}"]


class Install(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="tolva-quickstart-")
        self.count = 0

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def machine(self, **kwargs):
        self.count += 1
        return Machine(os.path.join(self.scratch, str(self.count)), **kwargs)

    def test_installs_exactly_the_missing_package_of_each_verb(self):
        for verb, packages in (("run", RUN_PACKAGES), ("test", TEST_PACKAGES)):
            for missing in packages:
                with self.subTest(verb=verb, missing=missing):
                    m = self.machine(installed=[p for p in TEST_PACKAGES if p != missing])
                    done = m.run("setup", verb, stdin=b"not for apt\n")
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(m.calls(), apt_calls([missing]))
                    self.assertEqual(done.stdout, b"")

    def test_a_bare_machine_gets_only_what_the_verb_needs(self):
        for verb, packages in (("run", RUN_PACKAGES), ("test", TEST_PACKAGES)):
            with self.subTest(verb=verb):
                m = self.machine(installed=[])
                done = m.run("setup", verb)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(m.calls(), apt_calls(packages))

    def test_a_ready_machine_installs_nothing(self):
        for uid, sudo in ((0, None), (1000, None), (1000, "password")):
            with self.subTest(uid=uid, sudo=sudo):
                m = self.machine(installed=TEST_PACKAGES, uid=uid, sudo=sudo)
                done = m.run("setup", "test")
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
                self.assertEqual(m.calls(), [])

    def test_a_user_installs_through_sudo_without_a_password(self):
        m = self.machine(installed=RUN_PACKAGES[1:], uid=1000, sudo="ok")
        done = m.run("setup", "run")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(m.calls(), apt_calls(["g++"], via_sudo=True))

    def test_without_root_it_prints_the_apt_line_and_fails(self):
        # No sudo at all, or one that would ask for a password.
        for sudo in (None, "password"):
            with self.subTest(sudo=sudo):
                m = self.machine(installed=["cmake", "ninja-build"], uid=1000, sudo=sudo)
                done = m.run("setup", "test")
                self.assertEqual(done.returncode, 1)
                self.assertEqual(m.calls(), [])
                self.assertEqual(done.stdout, b"")
                lines = done.stderr.decode().splitlines()
                self.assertIn("apt-get update && apt-get install -y g++ libedit-dev "
                              "libgtest-dev libgmock-dev python3 groff-base pkgconf "
                              "nlohmann-json3-dev neovim vim dpkg-dev lintian", lines)


class Build(unittest.TestCase):
    """The steps after the install, with cmake and the program faked."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="tolva-quickstart-")
        self.m = Machine(self.scratch, installed=TEST_PACKAGES)
        tolva = os.path.join(self.scratch, "build", "release", "tolva")
        os.makedirs(os.path.dirname(tolva))
        Machine.write(tolva, '#!/bin/bash\nprintf "<%s>" "$@"; echo; cat\n')

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def test_run_builds_release_then_hands_arguments_and_stdin_to_tolva(self):
        done = self.m.run("run", "-e", "1 2 + .", "two words", stdin=b"3 4 + .\nbye\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        # Standard output is the program's alone; the build talks on standard error.
        self.assertEqual(done.stdout, b"<-e><1 2 + .><two words>\n3 4 + .\nbye\n")
        self.assertEqual(done.stderr, b"cmake's own output\n" * 2)
        self.assertEqual(self.m.calls(), ["cmake --preset release",
                                          "cmake --build --preset release"])

    def test_test_runs_the_dev_workflow(self):
        done = self.m.run("test")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.m.calls(), ["cmake --workflow --preset dev"])

    def test_a_folder_made_by_another_generator_is_configured_afresh(self):
        for preset in ("release", "dev"):
            os.makedirs(os.path.join(self.scratch, "build", preset), exist_ok=True)
            with open(os.path.join(self.scratch, "build", preset, "CMakeCache.txt"), "w") as f:
                f.write("CMAKE_GENERATOR:INTERNAL=Unix Makefiles\n")
        self.m.run("run")
        self.m.run("test")
        self.assertEqual(self.m.calls(), ["cmake --preset release --fresh",
                                          "cmake --build --preset release",
                                          "cmake --workflow --preset dev --fresh"])

    def test_unknown_verbs_and_extra_arguments_are_refused(self):
        for args in ((), ("build",), ("test", "extra"), ("setup",), ("setup", "all")):
            with self.subTest(args=args):
                done = self.m.run(*args)
                self.assertEqual(done.returncode, 2)
                self.assertIn(b"usage: ./quickstart", done.stderr)
        self.assertEqual(self.m.calls(), [])


def main():
    global QUICKSTART
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    QUICKSTART = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
