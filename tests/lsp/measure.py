#!/usr/bin/env python3
"""Measures tolva-lsp on a generated program of many lines (not a test: it prints).

Usage: measure.py TOLVA_LSP TOLVA_CHECK [--lines N] [--changes N]

Opens the program, then makes one-character edits, each an incremental change,
and times each from the change sent to its diagnostics received. Then compares
the server's peak memory (its VmHWM) with tolva-check's on the same file (as
GNU time reports it).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lsp_client_test  # noqa: E402  (the test's client)


def program(lines):
    """Definitions, loops, texts and variables, with a mistake every thousand lines."""
    out = []
    for n in range(lines):
        kind = n % 5
        if kind == 0:
            out.append(f":word{n} dup * $total{n - n % 10} + ;")
        elif kind == 1:
            out.append(f"0 =total{n - n % 10} ( line {n} é ) ..")
        elif kind == 2:
            out.append(f"[ {n} word{n - 2} +total{n - n % 10} ] 3 times")
        elif kind == 3:
            out.append(f"{{ $total{n - n % 10} 1+ =total{n - n % 10} }} execute")
        else:
            out.append("$total%d . cr %s" % (n - n % 10, "dupp" if n % 1000 == 4 else ""))
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("checker")
    parser.add_argument("--lines", type=int, default=10000)
    parser.add_argument("--changes", type=int, default=30)
    parser.add_argument("--time", default="/usr/bin/time", help="GNU time")
    options = parser.parse_args()
    lsp_client_test.SERVER = options.server
    text = program(options.lines)

    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "big.tv")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        # A forked child's peak counts what it had before exec, Python's own pages, so
        # GNU time reads the checker's.
        started = time.perf_counter()
        subprocess.run([options.checker, path], stdout=subprocess.DEVNULL)
        check_time = time.perf_counter() - started
        timed = subprocess.run([options.time, "-f", "%M", options.checker, path],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        checker_peak = int(timed.stderr.split()[-1])
        client = lsp_client_test.Client()
        client.initialize()
        uri = "file://" + path
        started = time.perf_counter()
        opened = client.open(uri, text)
        open_time = time.perf_counter() - started
        times = []
        for version in range(2, options.changes + 2):
            line = (version * 997) % options.lines
            client.notify("textDocument/didChange", {
                "textDocument": {"uri": uri, "version": version},
                "contentChanges": [{"range": {"start": {"line": line, "character": 0},
                                              "end": {"line": line, "character": 0}},
                                    "text": " "}]})
            started = time.perf_counter()
            params = client.notification("textDocument/publishDiagnostics")["params"]
            times.append(time.perf_counter() - started)
            assert params["version"] == version
        # A hover and a completion need the names: counted in the memory too.
        client.request("textDocument/hover", {"textDocument": {"uri": uri},
                                              "position": {"line": 0, "character": 2}})
        client.request("textDocument/completion", {"textDocument": {"uri": uri},
                                                   "position": {"line": 1, "character": 3}})
        server_peak = lsp_client_test.peak_memory_kib(client.process.pid)
        client.finish()


    print(f"{options.lines} lines, {len(text)} bytes, "
          f"{len(opened['diagnostics'])} diagnostics")
    print(f"open to diagnostics: {open_time * 1000:.1f} ms")
    print(f"change to diagnostics over {len(times)} changes: median "
          f"{statistics.median(times) * 1000:.1f} ms, max {max(times) * 1000:.1f} ms")
    print(f"tolva-check on the file, whole process: {check_time * 1000:.1f} ms")
    print(f"peak memory: tolva-lsp {server_peak} KiB, tolva-check {checker_peak} KiB, "
          f"ratio {server_peak / checker_peak:.2f}")


if __name__ == "__main__":
    main()
