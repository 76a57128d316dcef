#!/usr/bin/env python3
"""tolva-lsp in a real editor: headless neovim runs neovim_test.lua.

Usage: neovim_test.py TOLVA_LSP

neovim missing is a failure, not a skip: ./quickstart test installs it.
"""

import os
import shutil
import subprocess
import sys
import tempfile

PROGRAM = """\\ A program with mistakes, for neovim.
:sq dup * ;
0 =total
( é 😀 ) .. dupp
3 sq +total
$total . $totl . cr
"""


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    nvim = shutil.which("nvim")
    if nvim is None:
        print("nvim is not installed (Debian: neovim; ./quickstart test installs it)")
        sys.exit(1)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "neovim_test.lua")
    with tempfile.TemporaryDirectory(prefix="tolva-nvim-") as scratch:
        program = os.path.join(scratch, "mistakes.tv")
        with open(program, "w", encoding="utf-8") as f:
            f.write(PROGRAM)
        environment = dict(os.environ, TOLVA_LSP=os.path.abspath(sys.argv[1]),
                           TOLVA_FILE=program, HOME=scratch, XDG_STATE_HOME=scratch,
                           XDG_DATA_HOME=scratch, XDG_CONFIG_HOME=scratch)
        result = subprocess.run([nvim, "--headless", "-u", "NONE", "-i", "NONE", "-n",
                                 "-c", "luafile " + script],
                                capture_output=True, text=True, timeout=300,
                                stdin=subprocess.DEVNULL, env=environment, cwd=scratch)
    print(result.stdout + result.stderr)
    if result.returncode != 0 or "every check passed" not in result.stdout:
        print(f"neovim ended with status {result.returncode}")
        sys.exit(1)


if __name__ == "__main__":
    main()
