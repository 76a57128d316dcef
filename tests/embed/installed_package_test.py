#!/usr/bin/env python3
"""Build the example embedder against Tolva installed in a temporary prefix.

Usage: installed_package_test.py --build DIR --source DIR [options]

Installs the build tree into a fresh prefix, then builds examples/embed twice,
as a program outside the tree would: with CMake (find_package(Tolva) and
nothing else) and, when pkg-config is given, with one compiler command line.
Each build must run and print the expected output. The README must show the
example's source and that output as they are. Only the public headers may be
installed.
"""

import argparse
import os
import subprocess
import sys
import tempfile

EXPECTED = ("3.5 \n"
            "top: 35, m: 3.5\n"
            "error: unknown word - frob, depth: 2\n")

# Headers of interpreter/ an embedder may include; the rest are private.
PUBLIC_HEADERS = {"context.hpp", "builtins.hpp", "hosting.hpp", "tokens.hpp"}


def run(command, **kwargs):
    """Runs a step; a failing step ends the test with its output."""
    result = subprocess.run(command, capture_output=True, text=True,
                            timeout=600, **kwargs)
    if result.returncode != 0:
        print("FAIL: " + " ".join(command))
        print(result.stdout + result.stderr)
        sys.exit(1)
    return result.stdout


def check_output(what, binary, failures):
    got = run([binary])
    if got != EXPECTED:
        failures.append(f"{what}: printed {got!r}, expected {EXPECTED!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the configured tree")
    parser.add_argument("--source", required=True, help="Tolva's source tree")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--generator", default="")
    parser.add_argument("--make-program", default="")
    parser.add_argument("--compiler", default="c++")
    parser.add_argument("--build-type", default="")
    parser.add_argument("--cxx-flags", default="")
    parser.add_argument("--linker-flags", default="")
    parser.add_argument("--libdir", default="lib")
    parser.add_argument("--pkg-config", default="")
    options = parser.parse_args()
    example = os.path.join(options.source, "examples", "embed")
    failures = []

    with tempfile.TemporaryDirectory(prefix="tolva-embed-") as scratch:
        prefix = os.path.join(scratch, "prefix")
        run([options.cmake, "--install", options.build, "--prefix", prefix])
        headers = os.path.join(prefix, "include", "tolva")
        installed = set(os.listdir(headers)) if os.path.isdir(headers) else set()
        if not installed <= PUBLIC_HEADERS or "context.hpp" not in installed:
            failures.append(f"installed headers: {sorted(installed)}")

        # The CMake way, configured as the tree was, so that sanitizer builds link.
        build = os.path.join(scratch, "build")
        configure = [options.cmake, "-S", example, "-B", build,
                     f"-DCMAKE_PREFIX_PATH={prefix}",
                     f"-DCMAKE_CXX_COMPILER={options.compiler}",
                     f"-DCMAKE_BUILD_TYPE={options.build_type}",
                     f"-DCMAKE_CXX_FLAGS={options.cxx_flags}",
                     f"-DCMAKE_EXE_LINKER_FLAGS={options.linker_flags}"]
        if options.generator:
            configure += ["-G", options.generator]
        if options.make_program:
            configure.append(f"-DCMAKE_MAKE_PROGRAM={options.make_program}")
        run(configure)
        run([options.cmake, "--build", build])
        check_output("CMake build", os.path.join(build, "embed"), failures)

        # The pkg-config way: one compiler command line.
        if options.pkg_config:
            environment = dict(os.environ, PKG_CONFIG_PATH=os.path.join(
                prefix, options.libdir, "pkgconfig"))
            flags = run([options.pkg_config, "--cflags", "--libs", "tolva"],
                        env=environment).split()
            binary = os.path.join(scratch, "embed_pc")
            run([options.compiler, "-std=c++20", *options.cxx_flags.split(),
                 os.path.join(example, "main.cpp"), "-o", binary, *flags,
                 *options.linker_flags.split()])
            check_output("pkg-config build", binary, failures)
        else:
            print("pkg-config not found: only the CMake build was checked")

    with open(os.path.join(options.source, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    with open(os.path.join(example, "main.cpp"), encoding="utf-8") as f:
        source = f.read()
    # Editors may trim trailing spaces in Markdown, so lines are compared without them.
    def trimmed(text):
        return "\n".join(line.rstrip() for line in text.split("\n"))
    readme = trimmed(readme)
    if trimmed(source) not in readme:
        failures.append("README.md does not show examples/embed/main.cpp as it is")
    if trimmed(EXPECTED) not in readme:
        failures.append("README.md does not show the example's output as it is")

    for failure in failures:
        print("FAIL: " + failure)
    if not failures:
        print("PASS: the example builds against the installed package and runs")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
