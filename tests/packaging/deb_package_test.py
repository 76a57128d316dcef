#!/usr/bin/env python3
"""The Debian packages: made by cpack from a build tree, checked by lintian,
installed into a fresh root, and used there.

Usage: deb_package_test.py --source DIR --version V [options]

Configures and builds a tree of its own as a package is built: installed under
/usr, linking shared libraries (Debian wants no copy of ncurses inside tolva),
with the language server. `cpack -G DEB` must make tolva_V_ARCH.deb and
tolva-dev_V_ARCH.deb, each with its dependencies computed and no lintian error.
Both are installed into an empty root (dpkg --root as root, else dpkg -x), and
the installed programs run: tolva -t, tolva-check on an example and on a
mistake, tolva-lsp --version; examples/embed is built against the installed
-dev with CMake and with pkg-config.
"""

import argparse
import glob
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "embed"))
from installed_package_test import EXPECTED  # noqa: E402  (the embed example's output)


def run(command, **kwargs):
    """Runs a step; a failing step ends the test with its output."""
    result = subprocess.run(command, capture_output=True, text=True, timeout=900, **kwargs)
    if result.returncode != 0:
        print("FAIL: " + " ".join(command))
        print(result.stdout + result.stderr)
        sys.exit(1)
    return result


def build_tree(options, source, tree, *definitions):
    """Configures source into tree with this test's compiler and generator, and builds it."""
    configure = [options.cmake, "-S", source, "-B", tree, *definitions,
                 f"-DCMAKE_CXX_COMPILER={options.compiler}"]
    if options.generator:
        configure += ["-G", options.generator]
    if options.make_program:
        configure.append(f"-DCMAKE_MAKE_PROGRAM={options.make_program}")
    run(configure)
    run([options.cmake, "--build", tree])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--generator", default="")
    parser.add_argument("--make-program", default="")
    parser.add_argument("--compiler", default="c++")
    parser.add_argument("--pkg-config", default="pkg-config")
    options = parser.parse_args()
    for tool in ("dpkg-deb", "dpkg-shlibdeps", "lintian"):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode:
            print(f"{tool} is not installed (Debian: dpkg-dev, lintian; "
                  "./quickstart test installs them)")
            sys.exit(1)
    cpack = os.path.join(os.path.dirname(options.cmake), "cpack")
    failures = []

    with tempfile.TemporaryDirectory(prefix="tolva-deb-") as scratch:
        tree = os.path.join(scratch, "tree")
        build_tree(options, options.source, tree, "-DCMAKE_BUILD_TYPE=Release",
                   "-DCMAKE_INSTALL_PREFIX=/usr", "-DTOLVA_STATIC_LIBS=OFF", "-DTOLVA_LSP=ON",
                   "-DTOLVA_TESTS=OFF")
        run([cpack, "-G", "DEB"], cwd=tree)

        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        names = [f"tolva_{options.version}_{arch}.deb", f"tolva-dev_{options.version}_{arch}.deb"]
        made = sorted(os.path.basename(p) for p in glob.glob(os.path.join(tree, "*.deb")))
        if made != sorted(names):
            print(f"FAIL: cpack made {made}, not {names}")
            sys.exit(1)
        debs = [os.path.join(tree, name) for name in names]

        depends = run(["dpkg-deb", "-f", debs[0], "Depends"]).stdout
        for library in ("libc6", "libedit2", "libstdc++6"):
            if library not in depends:
                failures.append(f"tolva's Depends lacks {library}: {depends!r}")
        contents = run(["dpkg-deb", "-c", debs[0]]).stdout
        for path in ("usr/bin/tolva", "usr/bin/tolva-check", "usr/bin/tolva-lsp",
                     "usr/share/man/man1/tolva.1.gz", "usr/share/man/man1/tolva-check.1.gz",
                     "usr/share/man/man1/tolva-lsp.1.gz", "usr/share/doc/tolva/copyright"):
            if "./" + path not in contents:
                failures.append(f"tolva lacks {path}")

        lint = subprocess.run(["lintian", "--fail-on", "error", *debs],
                              capture_output=True, text=True, timeout=900)
        print(lint.stdout + lint.stderr)
        errors = [line for line in lint.stdout.splitlines() if line.startswith("E:")]
        if lint.returncode != 0 or errors:
            failures.append(f"lintian (status {lint.returncode}) found errors: {errors}")

        root = os.path.join(scratch, "root")
        if os.geteuid() == 0:
            admin = os.path.join(root, "var", "lib", "dpkg")
            for folder in ("info", "updates", "triggers"):
                os.makedirs(os.path.join(admin, folder))
            open(os.path.join(admin, "status"), "w").close()
            # The root holds nothing else: libc and the rest are the machine's.
            run(["dpkg", f"--root={root}", f"--log={os.path.join(scratch, 'dpkg.log')}",
                 "--force-depends", "--install", *debs])
            listed = run(["dpkg", f"--root={root}", "--listfiles", "tolva-dev"]).stdout
            if "/usr/include/tolva/context.hpp" not in listed:
                failures.append("dpkg does not list tolva-dev's headers")
        else:
            for deb in debs:
                run(["dpkg", "-x", deb, root])
        bin_dir = os.path.join(root, "usr", "bin")

        selftest = run([os.path.join(bin_dir, "tolva"), "-t"])
        if not selftest.stdout:
            failures.append("the installed tolva -t printed nothing")
        example = os.path.join(options.source, "examples", "fizzbuzz.tv")
        checked = subprocess.run([os.path.join(bin_dir, "tolva-check"), example],
                                 capture_output=True, text=True, timeout=60)
        if checked.returncode != 0 or checked.stdout:
            failures.append(f"tolva-check {example}: {checked.returncode} {checked.stdout!r}")
        checked = subprocess.run([os.path.join(bin_dir, "tolva-check"), "-e", "1 dupp"],
                                 capture_output=True, text=True, timeout=60)
        if checked.returncode != 1 or "[unknown-word]" not in checked.stdout:
            failures.append(f"tolva-check -e '1 dupp': {checked.returncode} {checked.stdout!r}")
        version = run([os.path.join(bin_dir, "tolva-lsp"), "--version"]).stdout
        if not version.startswith("tolva-lsp "):
            failures.append(f"tolva-lsp --version printed {version!r}")

        # The embedding example against the installed -dev, as a user outside the tree.
        example_dir = os.path.join(options.source, "examples", "embed")
        build = os.path.join(scratch, "embed")
        build_tree(options, example_dir, build,
                   f"-DCMAKE_PREFIX_PATH={os.path.join(root, 'usr')}")
        got = run([os.path.join(build, "embed")]).stdout
        if got != EXPECTED:
            failures.append(f"the CMake-built embedder printed {got!r}")
        pc_files = glob.glob(os.path.join(root, "usr", "lib", "**", "tolva.pc"), recursive=True)
        if not options.pkg_config:
            print("pkg-config not found: only the CMake build of the embedder was checked")
        elif len(pc_files) != 1:
            failures.append(f"tolva.pc installed as {pc_files}")
        else:
            environment = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(pc_files[0]))
            flags = run([options.pkg_config, "--cflags", "--libs", "tolva"],
                        env=environment).stdout.split()
            binary = os.path.join(scratch, "embed_pc")
            run([options.compiler, "-std=c++20", os.path.join(example_dir, "main.cpp"),
                 "-o", binary, *flags])
            got = run([binary]).stdout
            if got != EXPECTED:
                failures.append(f"the pkg-config-built embedder printed {got!r}")

    for failure in failures:
        print("FAIL: " + failure)
    if not failures:
        print("PASS: both packages are made, lint clean, install and work")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
