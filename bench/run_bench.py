#!/usr/bin/env python3
"""Whole-program benchmarks: Tolva against Python 3, Lua 5.4, Tcl and gforth.

Every program is first run once with its output captured and compared byte for byte
with the expected result; if any program prints something else, nothing is timed.
Then all implementations are timed in alternating rounds (each round runs every
benchmark once per implementation, the implementations' order rotating from round to
round), and the table shows medians of wall-clock time.

Tokens per second: the tokens a Tolva program evaluates are counted statically, one
per call of Context::eval, from the formula in each script's header (repeated in
BENCHMARKS below). Tokens gathered by an open form ("[ ... ]", ":name ... ;") count,
since each passes through eval; an alias counts twice, itself and the token it stands
for. With --count-polls PATH (the tolva_count_polls tool of a TOLVA_BENCH build) the
formulas are checked first against the interpreter's own interrupt polls, which number
one per eval plus one per "times"/"repeat" pass.

Memory: maximum resident set size of each timed process, from GNU time, median over
the rounds.

More columns take part in the same rounds when their binaries are there: "floor" and
"floor-whole", the C++ program tolva_print_floor (bench/print_floor.cpp, built with
TOLVA_BENCH) that prints the print_numbers lines with nothing else to do, converting
each value as a double in the general format or as an unsigned integer; and "before",
a second Tolva binary (--baseline) for a before-and-after comparison within one run.

Usage: bench/run_bench.py [--tolva PATH] [--baseline PATH] [--floor PATH] [--rounds N]
                          [--only NAME[,NAME...]] [--count-polls PATH] [--slow]
                          [--startup-runs N]
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
SCRIPTS = BENCH_DIR / "scripts"
ROOT = BENCH_DIR.parent
RUN_TIMEOUT = 300  # seconds for any single run

# Implementations: name, executable, arguments before the program file, file suffix,
# and the empty program used for the start-up time. A suffix of None marks a program
# that is its own benchmark (the floor) and runs only for FLOOR_BENCHMARKS, without
# arguments but its own; an empty program of None leaves it out of the start-up runs.
PEERS = [
    ("python3", "python3", [], ".py", ["-c", ""]),
    ("lua5.4", "lua5.4", [], ".lua", ["-e", ""]),
    ("tclsh", "tclsh", [], ".tcl", ["/dev/null"]),
    ("gforth", "gforth", [], ".fs", ["-e", "bye"]),
    ("gforth-fast", "gforth-fast", [], ".fs", ["-e", "bye"]),
]


def fib(n):
    a, b = 0, 1
    for _ in range(n):
        a, b = b, a + b
    return a


STRAIGHT_LINES = 800000
PRINT_LINES = 2000000
# The benchmarks the floor program does: only printing.
FLOOR_BENCHMARKS = {"print_numbers"}


def print_numbers_expected():
    return "".join(f"{i % 1000000} \n" for i in range(PRINT_LINES)).encode()


# name: (expected stdout or a function making it, tokens evaluated, loop passes).
# Tokens and passes follow each script's header; the sizes are the scripts' own.
BENCHMARKS = {
    "count_loop": (b"16 7 \n", 5 * 16000007 + 19, 16000007),
    "stack_loop": (b"18 11 \n", 4 * 18000011 + 16, 18000011),
    "nested_times": (b"26 997000 \n", 21 + 3000 * (7 + 2 * 8999), 3000 + 3000 * 8999),
    "fib": (b"832040 \n", 33 * fib(31) - 1, 0),
    "float_series": (b"3.14159 -111.111 \n", 10 * 9000000 + 31, 9000000),
    "redefine_loop": (b"5 999994 \n", 20 * 1000000 + 25, 1000000),
    "print_numbers": (print_numbers_expected, 5 * PRINT_LINES + 9, PRINT_LINES),
    # Generated: "0 =n", then line k "k 2 + 3 * drop 1 +n", then "$n . cr".
    "straight_line": (f"{STRAIGHT_LINES} \n".encode(), 8 * STRAIGHT_LINES + 5, 0),
    # Programs of the kinds users write, each mixing words, loops, forms and conditions;
    # their tokens are not counted (None).
    "collatz": (b"77031 350 \n", None, None),
    "primes": (b"25997 \n", None, None),
    "gcd": (b"800000 \n", None, None),
    "orbit": (b"0.562337 0.82688 \n", None, None),
    "table": (lambda: ("".join(
        "".join(f"{r * c:3d} " for c in range(1, 13)) + "\n" for r in range(1, 13)) * 2000
    ).encode(), None, None),
    "fib_else": (b"832040 \n", None, None),
    "ack": (b"9 12252 \n", None, None),
}

# Runs left out unless --slow: (benchmark, implementation) -> why.
SLOW = {
    ("redefine_loop", "gforth"): "gforth took about 40 us per colon definition and 65 us "
    "per alias here (measured at 10,000 passes): over a minute at this size",
    ("redefine_loop", "gforth-fast"): "as gforth's",
}


def generate_straight_line(directory):
    """Writes the straight-line program in each language; returns {suffix: path}."""
    n = STRAIGHT_LINES
    texts = {
        ".tv": ("0 =n\n", "{k} 2 + 3 * drop 1 +n\n", "$n . cr\n"),
        ".py": ("t = 0\nn = 0\n", "t = ({k} + 2) * 3; n += 1\n", 'print(f"{n} ")\n'),
        ".lua": ("local t, n = 0, 0\n", "t = ({k} + 2) * 3 n = n + 1\n",
                 'io.write(string.format("%d \\n", n))\n'),
        ".tcl": ("set t 0\nset n 0\n", "set t [expr {{({k} + 2) * 3}}]; incr n\n",
                 'puts "$n "\n'),
        ".fs": ("variable cnt 0 cnt !\n", "{k} 2 + 3 * drop 1 cnt +!\n", "cnt @ . cr bye\n"),
    }
    paths = {}
    for suffix, (head, line, tail) in texts.items():
        path = Path(directory) / f"straight_line{suffix}"
        with open(path, "w") as out:
            out.write(head)
            out.writelines(line.format(k=k) for k in range(n))
            out.write(tail)
        paths[suffix] = path
    return paths


# GNU time reports the child's own peak: rusage taken here straight from wait4 would also
# count this process's memory, which the child held between fork and exec.
GNU_TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def run(command, capture, measure_memory=False):
    """Runs command; returns (seconds, max RSS in KiB or None, exit status, stdout, stderr).
    Captured runs check output; the others are timed, their output going to /dev/null."""
    start = time.perf_counter()
    if capture:
        try:
            result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            return None, None, "timeout", b"", b""
        return time.perf_counter() - start, None, result.returncode, result.stdout, result.stderr
    report = None
    if measure_memory and GNU_TIME:
        report = tempfile.NamedTemporaryFile(prefix="tolva-bench-rss-", delete=False)
        report.close()
        command = [GNU_TIME, "-f", "%M", "-o", report.name, *command]
    # A blocking wait, with a timer for the time limit: a wait with a timeout polls, in
    # sleeps of up to 50 ms, which would round every time up to the next poll.
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    timer = threading.Timer(RUN_TIMEOUT, process.kill)
    timer.start()
    try:
        status = process.wait()
    finally:
        timer.cancel()
    seconds = time.perf_counter() - start
    if timer.finished.is_set() and status < 0:
        status = "timeout"
    rss = None
    if report is not None:
        try:
            lines = Path(report.name).read_text().split()
            rss = int(lines[-1]) if lines and lines[-1].isdigit() else None
        finally:
            os.unlink(report.name)
    return seconds, rss, status, None, None


def describe_mismatch(expected, actual):
    def lines(data):
        text = data.decode(errors="replace").split("\n")
        return text[0][:60], (text[-2] if len(text) > 1 else text[-1])[:60]

    first_e, last_e = lines(expected)
    first_a, last_a = lines(actual)
    return (f"expected {len(expected)} bytes (sha256 {hashlib.sha256(expected).hexdigest()[:12]}, "
            f"first line {first_e!r}, last {last_e!r}); got {len(actual)} bytes "
            f"(sha256 {hashlib.sha256(actual).hexdigest()[:12]}, first line {first_a!r}, "
            f"last {last_a!r})")


def machine_note():
    cpu = "unknown CPU"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{os.cpu_count()} CPUs (nproc {len(os.sched_getaffinity(0))}), {cpu}"


def version_of(command):
    try:
        result = subprocess.run(command, capture_output=True, timeout=10, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    text = (result.stdout + result.stderr).decode(errors="replace").strip()
    return text.splitlines()[0] if text else "?"


def format_seconds(value):
    if value is None:
        return "-"
    return f"{value:.3f}" if value < 10 else f"{value:.2f}"


def print_table(header, rows):
    widths = [max(len(str(row[i])) for row in [header] + rows) for i in range(len(header))]
    def line(cells):
        return "  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                         for i, (c, w) in enumerate(zip(cells, widths)))
    print(line(header))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line(row))


RESPELLED = BENCH_DIR / "respelled"


def time_respelled(tolva, rounds):
    """Each respelled program beside its original and the original's Lua program, in
    rounds, after checking that both Tolva programs print the same bytes."""
    variants = sorted(RESPELLED.glob("*.tv"))
    lua = shutil.which("lua5.4", path="/usr/bin") or shutil.which("lua5.4")
    commands = {}
    for variant in variants:
        original = SCRIPTS / (variant.name.split(".")[0] + ".tv")
        _, _, status_a, out_a, _ = run([str(tolva), str(variant)], True)
        _, _, status_b, out_b, _ = run([str(tolva), str(original)], True)
        if status_a != 0 or out_a != out_b:
            sys.exit(f"{variant.name}: status {status_a}, output {out_a!r}, "
                     f"but {original.name} prints {out_b!r}")
        commands[(variant.name, "respelled")] = [str(tolva), str(variant)]
        commands[(variant.name, "original")] = [str(tolva), str(original)]
        peer = original.with_suffix(".lua")
        if lua and peer.exists():
            commands[(variant.name, "lua5.4")] = [lua, str(peer)]
    times = {}
    keys = list(commands)
    for round_number in range(rounds):
        # The order turns from round to round, as in the main runs.
        shift = round_number % len(keys)
        for key in keys[shift:] + keys[:shift]:
            seconds, _, status, _, _ = run(commands[key], False)
            if status != 0:
                sys.exit(f"{key}: status {status}")
            times.setdefault(key, []).append(seconds)
    header = ["respelling", "tolva s", "original s", "lua5.4 s", "respelled/original",
              "lua5.4/respelled"]
    rows = []
    for variant in variants:
        name = variant.name
        mine = statistics.median(times[(name, "respelled")])
        theirs = statistics.median(times[(name, "original")])
        peer = times.get((name, "lua5.4"))
        peer_time = statistics.median(peer) if peer else None
        rows.append([name[:-3], format_seconds(mine), format_seconds(theirs),
                     format_seconds(peer_time) if peer_time else "-", f"{mine / theirs:.2f}",
                     f"{peer_time / mine:.2f}" if peer_time else "-"])
    print(f"Respelled programs (median of {rounds} rounds; lua5.4 runs the original's Lua "
          "program, so above 1 in the last column means Tolva is faster):")
    print_table(header, rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tolva", default=str(ROOT / "build" / "release" / "tolva"),
                        help="the Tolva binary (default: build/release/tolva)")
    parser.add_argument("--baseline", metavar="PATH",
                        help="a second Tolva binary, timed as \"before\" in the same rounds")
    parser.add_argument("--floor", metavar="PATH",
                        help="tolva_print_floor (default: bench/tolva_print_floor beside the "
                             "Tolva binary, if it is there)")
    parser.add_argument("--rounds", type=int, default=5, help="timed rounds (default 5)")
    parser.add_argument("--only", help="comma-separated benchmark names")
    parser.add_argument("--count-polls", metavar="PATH",
                        help="tolva_count_polls binary: check the token formulas first")
    parser.add_argument("--slow", action="store_true",
                        help="also time the runs left out for taking minutes")
    parser.add_argument("--startup-runs", type=int, default=20,
                        help="empty-program runs per implementation per round (default 20)")
    parser.add_argument("--respelled", action="store_true",
                        help="time the programs of bench/respelled beside their originals "
                             "(and Lua's program of the original) instead")
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    if GNU_TIME is None:
        print("note: /usr/bin/time not found (Debian package time): memory not measured")

    tolva = Path(args.tolva).resolve()
    if not os.access(tolva, os.X_OK):
        sys.exit(f"no Tolva binary at {tolva}: build it (cmake --preset release && "
                 "cmake --build --preset release) or pass --tolva PATH")
    if args.respelled:
        time_respelled(tolva, args.rounds)
        return
    names = list(BENCHMARKS)
    if args.only:
        wanted = [name.strip() for name in args.only.split(",") if name.strip()]
        unknown = [name for name in wanted if name not in BENCHMARKS]
        if unknown:
            sys.exit(f"unknown benchmark(s): {', '.join(unknown)}; known: {', '.join(names)}")
        names = wanted

    implementations = [("tolva", str(tolva), [], ".tv", ["-e", ""])]
    if args.baseline:
        baseline = Path(args.baseline).resolve()
        if not os.access(baseline, os.X_OK):
            sys.exit(f"no baseline binary at {baseline}")
        implementations.append(("before", str(baseline), [], ".tv", ["-e", ""]))
    for name, executable, extra, suffix, empty in PEERS:
        # Debian's own build first: a version manager's shim in PATH would add its own
        # start-up to every run.
        debian = Path("/usr/bin") / executable
        found = str(debian) if os.access(debian, os.X_OK) else shutil.which(executable)
        if found is None:
            print(f"note: {executable} not found, {name} skipped")
            continue
        implementations.append((name, found, extra, suffix, empty))
    floor = Path(args.floor) if args.floor else tolva.parent / "bench" / "tolva_print_floor"
    if os.access(floor, os.X_OK):
        implementations.append(("floor", str(floor.resolve()), [], None, None))
        implementations.append(("floor-whole", str(floor.resolve()), ["whole"], None, None))
    elif args.floor:
        sys.exit(f"no floor program at {floor}")
    else:
        print(f"note: no {floor} (a TOLVA_BENCH build makes it, or pass --floor): "
              "floor skipped")
    impl_names = [impl[0] for impl in implementations]

    print(f"machine: {machine_note()}")
    print(f"tolva: {tolva} ({version_of([str(tolva), '-v'])})")
    for name, executable, *_ in implementations[1:]:
        if name in ("before", "floor", "floor-whole"):
            print(f"{name}: {executable}")
        elif name == "tclsh":
            result = subprocess.run([executable], input=b"puts [info patchlevel]\n",
                                    capture_output=True, timeout=10)
            print(f"{name}: {executable} (Tcl {result.stdout.decode().strip()})")
        else:
            flag = "-v" if name == "lua5.4" else "--version"
            print(f"{name}: {executable} ({version_of([executable, flag])})")
    print(f"rounds: {args.rounds}; times are medians of wall-clock seconds")
    print()

    with tempfile.TemporaryDirectory(prefix="tolva-bench-") as temporary:
        generated = generate_straight_line(temporary) if "straight_line" in names else {}

        def program(bench, suffix):
            if bench == "straight_line":
                return generated[suffix]
            return SCRIPTS / f"{bench}{suffix}"

        # Which (benchmark, implementation) runs take part.
        plan = []
        notes = []
        for bench in names:
            for name, executable, extra, suffix, _ in implementations:
                if suffix is None:
                    if bench in FLOOR_BENCHMARKS:
                        plan.append((bench, name, [executable, *extra]))
                    continue
                path = program(bench, suffix)
                if not path.exists():
                    notes.append(f"{bench}/{name}: no program {path.name}, skipped")
                    continue
                if (bench, name) in SLOW and not args.slow:
                    notes.append(f"{bench}/{name}: not timed without --slow: {SLOW[(bench, name)]}")
                    continue
                plan.append((bench, name, [executable, *extra, str(path)]))

        if args.count_polls:
            print("checking the token formulas against tolva_count_polls ...")
            bad = False
            for bench in names:
                _, tokens, passes = BENCHMARKS[bench]
                if tokens is None:
                    continue
                estimate = (tokens + passes) * 3 // 2 + 1000
                result = subprocess.run([args.count_polls, str(program(bench, ".tv")), str(estimate)],
                                        capture_output=True, text=True, timeout=RUN_TIMEOUT)
                polls = result.stdout.strip()
                ok = result.returncode == 0 and polls == str(tokens + passes)
                bad |= not ok
                print(f"  {bench}: polls {polls or result.stderr.strip()}, formula {tokens} tokens "
                      f"+ {passes} passes = {tokens + passes}: {'ok' if ok else 'MISMATCH'}")
            if bad:
                sys.exit("token formulas disagree with the interpreter; fix them before timing")
            print()

        print("checking every program's output ...")
        failures = []
        for bench, name, command in plan:
            expected = BENCHMARKS[bench][0]
            expected = expected() if callable(expected) else expected
            _, _, status, out, err = run(command, capture=True)
            if status != 0:
                failures.append(f"{bench}/{name}: exit status {status}; stderr: "
                                f"{err.decode(errors='replace').strip()[:300]}")
            elif out != expected:
                failures.append(f"{bench}/{name}: wrong output: {describe_mismatch(expected, out)}")
        if failures:
            print("wrong programs, nothing timed:")
            for failure in failures:
                print(f"  {failure}")
            sys.exit(1)
        print(f"  all {len(plan)} programs print the expected result")
        for note in notes:
            print(f"  note: {note}")
        print()

        times = {(bench, name): [] for bench, name, _ in plan}
        memory = {(bench, name): [] for bench, name, _ in plan}
        startup = {name: [] for name in impl_names}
        spawn_floor = []  # /bin/true: what starting any process costs from here
        started = time.perf_counter()
        for round_index in range(args.rounds):
            shift = round_index % len(implementations)
            order = implementations[shift:] + implementations[:shift]
            for bench in names:
                for name, *_ in order:
                    for planned_bench, planned_name, command in plan:
                        if planned_bench != bench or planned_name != name:
                            continue
                        seconds, rss, status, _, _ = run(command, capture=False,
                                                         measure_memory=True)
                        if status != 0:
                            sys.exit(f"{bench}/{name} failed while timed (status {status})")
                        times[(bench, name)].append(seconds)
                        memory[(bench, name)].append(rss)
            for _ in range(args.startup_runs):
                for name, executable, _, _, empty in order:
                    if empty is None:
                        continue
                    seconds, _, status, _, _ = run([executable, *empty], capture=False)
                    if status != 0:
                        sys.exit(f"empty program of {name} failed (status {status})")
                    startup[name].append(seconds)
                if os.access("/bin/true", os.X_OK):
                    spawn_floor.append(run(["/bin/true"], capture=False)[0])
            print(f"round {round_index + 1}/{args.rounds} done "
                  f"({time.perf_counter() - started:.0f} s so far)", file=sys.stderr)

    def median(values):
        values = [value for value in values if value is not None]
        return statistics.median(values) if values else None

    def mebibytes(key):
        value = median(memory.get(key, []))
        return f"{value / 1024:.1f}" if value else "-"

    peers = impl_names[1:]
    header = ["benchmark"] + [f"{n} s" for n in impl_names] + ["tolva Mtok/s"] + \
             [f"{n}/tolva" for n in peers] + ["tolva maxRSS MiB"]
    rows = []
    for bench in names:
        tolva_time = median(times.get((bench, "tolva"), []))
        row = [bench] + [format_seconds(median(times.get((bench, n), []))) for n in impl_names]
        tokens = BENCHMARKS[bench][1]
        row.append(f"{tokens / tolva_time / 1e6:.1f}" if tolva_time and tokens else "-")
        for n in peers:
            peer_time = median(times.get((bench, n), []))
            row.append(f"{peer_time / tolva_time:.2f}" if peer_time and tolva_time else "-")
        row.append(mebibytes((bench, "tolva")))
        rows.append(row)
    print("Whole programs (seconds: median wall clock; X/tolva = X's time / Tolva's time, "
          "above 1 means Tolva is faster):")
    print_table(header, rows)
    print()

    if (bench := "print_numbers") in names and "floor" in impl_names:
        tolva_time = median(times.get((bench, "tolva"), []))
        for floor_name, how in (("floor", "as doubles in the general format"),
                                ("floor-whole", "as unsigned integers")):
            floor_time = median(times.get((bench, floor_name), []))
            print(f"{bench}: tolva takes {tolva_time / floor_time:.2f} times as long as the C++ "
                  f"floor converting {how} ({floor_name} {floor_time:.3f} s, "
                  f"tolva {tolva_time:.3f} s)")
        print()

    header = ["max RSS MiB"] + impl_names
    rows = [[bench] + [mebibytes((bench, n)) for n in impl_names] for bench in names]
    print("Maximum resident memory per process (median over the rounds):")
    print_table(header, rows)
    print()

    started = [n for n in impl_names if startup[n]]
    header = ["start-up"] + started
    row = ["empty program ms"] + [f"{median(startup[n]) * 1000:.2f}" for n in started]
    ratio = ["X/tolva"] + ["1.00"] + [f"{median(startup[n]) / median(startup['tolva']):.2f}"
                                      for n in started[1:]]
    print(f"Start-up, median of {args.rounds * args.startup_runs} runs of an empty program "
          "(tolva -e \"\", python3 -c \"\", lua5.4 -e \"\", tclsh /dev/null, gforth -e bye):")
    print_table(header, [row, ratio])
    if spawn_floor:
        print(f"(spawning /bin/true from this runner takes {median(spawn_floor) * 1000:.2f} ms; "
              "it is part of every figure above)")
    print()
    print(f"Tokens: per-benchmark formulas, counted once per Context::eval call "
          f"(see the script headers); " + "; ".join(
              f"{bench} {BENCHMARKS[bench][1]:,}" for bench in names
              if BENCHMARKS[bench][1] is not None))


if __name__ == "__main__":
    main()
