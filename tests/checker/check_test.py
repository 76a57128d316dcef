#!/usr/bin/env python3
"""Check tolva-check on a table of small programs, or the project's own programs.

Usage: check_test.py TOLVA_CHECK                  run the table and the stack guard
                                                  (with the tolva beside TOLVA_CHECK)
       check_test.py TOLVA_CHECK --clean FILE...  every FILE must check clean

A case is a program (given as -e code, as a file, or on standard input) with
the exact findings expected, as (line, column, check) in output order, and the
exit status.  Every line that tolva-check writes must be a finding or a note
in the documented form.
"""

import os
import pty
import random
import re
import resource
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "differential"))
import cache_differential  # noqa: E402  (the generator of the differential test's programs)

FINDING = re.compile(r"^(.*):(\d+):(\d+): warning: (.+) \[([a-z-]+)\]$")
NOTE = re.compile(r"^(.*): note: (.+)$")

# (what it shows, -e code, [(line, column, check)], [texts the output holds])
CODE_CASES = [
    # unclosed-form: reported at the opener, naming the closer it waits for.
    ("closer glued to a token", "[ 1 . ]5 times",
     [(1, 1, "unclosed-form")], ["waits for ']'", "']5'"]),
    ("open comment", "1 /* note", [(1, 3, "unclosed-form")], ["'*/'"]),
    ("lone backslash ends the whole code", "[ 1 \\\n 2 ] execute",
     [(1, 1, "unclosed-form")], []),
    # stray-closer: each closing word with no form open.
    ("every closer", "] } ) ; */",
     [(1, 1, "stray-closer"), (1, 3, "stray-closer"), (1, 5, "stray-closer"),
      (1, 7, "stray-closer"), (1, 9, "stray-closer")], []),
    # nested-form (a): the inner opener of a form with the same closer.
    ("block in block", "[ 1 [ 2 ] 3 ]",
     [(1, 5, "nested-form"), (1, 13, "stray-closer")], []),
    ("brace in brace", "{ 1 { 2 } }",
     [(1, 5, "nested-form"), (1, 11, "stray-closer")], []),
    ("definition in definition", ":a :b 1 ; ;",
     [(1, 4, "nested-form"), (1, 11, "stray-closer")], []),
    ("comment in comment", "/* a /* b */ c */",
     [(1, 6, "nested-form"), (1, 14, "unknown-word"), (1, 16, "stray-closer")], []),
    ("text in text", "( a ( b ) c ) ..",
     [(1, 11, "unknown-word"), (1, 13, "stray-closer")], []),
    ("block in block in a definition", ":w [ 1 [ 2 ] ] ;",
     [(1, 8, "nested-form"), (1, 14, "stray-closer")], []),
    # nested-form (b): the outer closer inside an inner form cuts it short.
    ("semicolon in a text in a definition", ":w ( a ; b ) .. ;",
     [(1, 8, "nested-form"), (1, 10, "unknown-word"), (1, 12, "stray-closer"),
      (1, 17, "stray-closer")], ["cutting short the text that '(' opened at line 1, column 4"]),
    ("bracket in a text in a block", "[ ( a ] b ) ] execute",
     [(1, 7, "nested-form"), (1, 9, "unknown-word"), (1, 11, "stray-closer"),
      (1, 13, "stray-closer")], []),
    ("semicolon in a comment in a definition", ":w /* a ; */ 1 ;",
     [(1, 9, "nested-form"), (1, 11, "stray-closer"), (1, 16, "stray-closer")], []),
    # number-prefix, sign-sigil, number-range.
    ("numeric prefixes", "2* 8,5 nanosecond infinitely",
     [(1, 1, "number-prefix"), (1, 4, "number-prefix"), (1, 8, "number-prefix"),
      (1, 19, "number-prefix")], ["'2 *'", "'8 ,5'", "'nan osecond'"]),
    ("sign sigils on numbers", "1 -1 2 +2.5 3 -.5",
     [(1, 3, "sign-sigil"), (1, 8, "sign-sigil"), (1, 15, "sign-sigil")],
     ["'1 negate'", "'.5 negate'"]),
    ("literals out of range", "1e999 1e-400 1e308 1e-300",
     [(1, 1, "number-range"), (1, 7, "number-range")], ["\"stod\""]),
    # empty-name: the sigils that no word of the same spelling hides.
    ("colon with a space: one finding for one mistake", ": name 1 ;",
     [(1, 1, "empty-name")], ["':name 1 ;'", "every token up to ';'"]),
    ("lone at, dollar, quote and question mark", "( dup ) @ $ ' ?",
     [(1, 9, "empty-name"), (1, 11, "empty-name"), (1, 13, "empty-name"),
      (1, 15, "empty-name")], []),
    # unknown-word, with a suggestion; top level sees only what came before.
    ("misspelt word", "1 dpu .", [(1, 3, "unknown-word")], ["did you mean 'dup'?"]),
    ("misspelt word in a definition", ":w 1 dpu ;", [(1, 6, "unknown-word")], ["'dup'"]),
    ("used before its definition", "foo . :foo 1 ; foo .",
     [(1, 1, "unknown-word")], ["defined only later"]),
    ("quoted before its definition", "'sq :sq dup * ; 'sq ?sq", [(1, 1, "unknown-word")],
     ["defined only later"]),
    ("quoted and shown names", "'nope ?swpa 'true",
     [(1, 1, "unknown-word"), (1, 7, "unknown-word"), (1, 13, "unknown-word")],
     ["did you mean 'swap'?", "'true' is an alias"]),
    ("alias for a misspelt word", "( dpu ) @d 1 d",
     [(1, 9, "unknown-word")], ["the alias 'd' stands for 'dpu'", "'dup'"]),
    ("alias for an alias", "( true ) @yes", [(1, 10, "unknown-word")],
     ["never rewritten"]),
    ("positions count lines and bytes", "( \u00e9 ) ..\n  dpu",
     [(2, 3, "unknown-word")], []),
    # unset-variable, with the same rule.
    ("variable never stored", "$x .", [(1, 1, "unset-variable")], []),
    ("variable read before it is stored", "$n . 1 =n", [(1, 1, "unset-variable")],
     ["before anything stores it"]),
    ("misspelt variable", "1 =count $coutn .", [(1, 10, "unset-variable")],
     ["did you mean '$count'?"]),
    ("loop variable without times", "$i .", [(1, 1, "unset-variable")], []),
    # Clean code: everything here could be mistaken for a fault.
    ("late binding in definitions", ":a b c ; :b 1 ; :c 2 ; a + .", [], []),
    ("variables stored later, read later", ":show $n . ; 5 =n show 1 +m 2 -k $m $k", [], []),
    ("loop variable", "[ $i . ] 3 times $i .", [], []),
    ("words spelled like sigils", "5 7 2 /mod -rot 1 2 = + 4 - 2 / 3 * drop drop", [], []),
    ("the two aliases", "true false + . :sq dup * ; @square 3 square .", [], []),
    ("texts and blocks in definitions and blocks",
     ":greet ( Hi ) .. [ ( la ) .. ] 2 times { cr } execute ; [ greet ( ho ) .. ] execute",
     [], []),
    ("a text holding an opener of its own", "( a ( b ) .. ( [ ) .. ( : ) ..", [], []),
    ("texts and comments holding closers and unknown words",
     "( a ] b } ; */ frob ) .. /* ] ; ) frob [ { ( */ :w ( ] } frob ) .. ; w", [], []),
    ("definitions and aliases inside a block",
     "0 =n [ :w $i 7 mod ; w +n ( w ) @a a +n ] 10 times $n .", [], []),
    ("quoting and showing words", ":hello 1 ; ?hello 'hello execute 'dup execute [ 2 ] /two two",
     [], []),
    ("numbers", "0x10 .5 1e5 inf nan 1e-300 0 negate", [], []),
    ("host words", "1 clear .buffer .input 'bye ?included bye", [], []),
    ("a stray semicolon names its word by the text", "( x ) ; x", [(1, 7, "stray-closer")], []),
    ("aliases run their replacements", "( =x ) @setx 5 setx $x . ( [ ) @open open 1 ] execute",
     [], []),
    ("an alias that opens a form", "( { ) @open open 1", [(1, 13, "unclosed-form")], ["'}'"]),
    # A word of the program's own comes before a sigil form spelled like it.
    ("a word named like a definition", "::x 5 ; :x . cr", [], []),
    ("a word named like a store", ":=0 0 = ; 3 =0 $0 .", [(1, 16, "unset-variable")], []),
    # What never runs is not judged; a top-level loop's first pass runs at once.
    ("after a top-level bye", "1 . bye frob [ 2* $v", [], []),
    ("a bye in a definition ends nothing here", ":quit bye ; frob", [(1, 13, "unknown-word")], []),
    ("a loop reading what only its body stores", "{ $n . 1 +n } while { $n 5 < } repeat",
     [(1, 3, "unset-variable")], ["before anything stores it"]),
    ("a loop after its variable is stored", "0 =n { $n . 1 +n } while { $n 5 < } repeat", [], []),
    # stack-underflow: certain only, at top level, built-ins and words of known effect.
    ("an underflow at the top level, and nothing after it", "1 + . drop",
     [(1, 3, "stack-underflow")],
     ["'+' takes 2 values; at most 1 can be on the stack here", "'+' is ( a b -- a+b )"]),
    ("a sigil form's pop", "=x", [(1, 1, "stack-underflow")], ["'=x' takes 1 value; at most 0"]),
    ("a control word's own pop", "times", [(1, 1, "stack-underflow")],
     ["'times' takes 1 value"]),
    ("a word of known effect", ":f + ; :g 1 f ; g", [(1, 17, "stack-underflow")],
     ["'g' takes 1 value; at most 0 can be"]),
    ("words whose bodies are balanced", ":f [ dup drop ] iftrue ; :g 5 [ 1 + ] 2 times ; g . f",
     [(1, 53, "stack-underflow")], ["'f' takes 1 value"]),
    ("a block that may not run counts only its pop", ":f [ 1 + ] 3 times ; f", [], []),
    ("after clear, a known block and a balanced branch",
     "1 2 clear 3 [ 1 ] execute + 4 [ ] iftrue . .", [(1, 44, "stack-underflow")], []),
    ("a redefined built-in's own effect", ":dup 7 ; dup +",
     [(1, 1, "redefined"), (1, 14, "stack-underflow")], ["redefines the built-in word 'dup'"]),
    ("uncertain depths are silent",
     ":f 1 2 ; f + . 5 [ dup ] 3 times + + + [ drop ] 1 iftrue + :r r ; r + . "
     "'dup execute . { } while { 0 } repeat drop [ :w 1 2 ; ] execute w + ( 9 ) @n n .",
     [], []),
    ("interpret makes the depth unknown", "accept interpret +", [], ["note"]),
    # redefined: a built-in word, once; the program's own words are its own to change.
    ("redefinitions", ":sq 1 ; :sq 2 ; [ 1 ] /drop :drop 3 ; ( x ) ; ( dup ) ;",
     [(1, 23, "redefined"), (1, 45, "stray-closer"), (1, 55, "stray-closer"),
      (1, 55, "redefined")], ["'/drop' redefines the built-in word 'drop'"]),
    # Hints for what Forth would have meant.
    ("a Forth text", "1 . .\" hello world\" cr", [(1, 5, "unknown-word")],
     ["a text is written '( hello world ) ..'"]),
    ("a Forth loop index and branches", "[ i . ] 3 times 1 if 2 then do loop",
     [(1, 3, "unknown-word"), (1, 19, "unknown-word"), (1, 24, "unknown-word"),
      (1, 29, "unknown-word"), (1, 32, "unknown-word")],
     ["did you mean '$i'?", "'iftrue' or 'iffalse'", "'times' runs a block"]),
]

# (what it shows, {file name: content}, arguments, findings as (file, line, column, check),
#  status, [texts the output holds])
FILE_CASES = [
    ("a form open at a line's end stays open", {"p.tv": "[ 1\n  2 ] execute\n:sq\n dup *\n;\n"},
     ["p.tv"], [], 0, []),
    ("a lone backslash ends its line only, a form staying open",
     {"p.tv": "[ 1 \\ ] frob\n2 ] execute\n( a \\ b )\nc\n"},
     ["p.tv"], [("p.tv", 3, 1, "unclosed-form")], 1, []),
    ("the self-test program", {"p.tv": "\n".join([
        "( Testing stack usage: ) .. cr",
        "3 2 .s + . cr /* This is a comment */",
        "3 =a $a . cr \\ This is a comment too",
        "1 =b 2 +b 5 -b $b . cr",
        "( Defined words: ) .. words",
        ":hello ( Hello, world! ) .. cr ;",
        "?hello hello 'hello execute",
        "[ ( Hello again! ) .. cr ] /hello2 hello2",
        "",
        "[ ( la ) .. ] 3 times cr",
        "3 2 + 3 2 * < { ( Yes! ) .. cr } iftrue",
        "1 =a { $a . 1 +a } while { $a 5 <= } repeat cr",
        "\\ Same as above, using the stack instead.",
        "1 { dup . 1+ } while { dup 5 <= } repeat drop cr"]) + "\n"},
     ["p.tv"], [], 0, []),
    ("carriage returns are spaces", {"p.tv": "1 dpu .\r\n"}, ["p.tv"],
     [("p.tv", 1, 3, "unknown-word")], 1, []),
    ("each file is a program of its own", {"a.tv": ":sq dup * ;\n", "b.tv": "3 sq .\n"},
     ["a.tv", "b.tv"], [("b.tv", 1, 3, "unknown-word")], 1, []),
    # included: a literal name is followed, relative to the current directory.
    ("definitions of an included file", {"lib.tv": ":sq dup * ;\n",
                                         "p.tv": "( lib.tv ) included\n3 sq .\n"},
     ["p.tv"], [], 0, []),
    ("a form open at an included file's end goes on in the including line",
     {"lib.tv": "[ 1\n", "p.tv": "( lib.tv ) included 2 ] execute\n"}, ["p.tv"], [], 0, []),
    ("findings in an included file name it", {"lib.tv": "1\nfrob\n",
                                              "p.tv": "( lib.tv ) included\n"},
     ["p.tv"], [("lib.tv", 2, 1, "unknown-word")], 1, []),
    ("a word that includes a file", {"lib.tv": ":sq dup * ;\n",
                                     "p.tv": ":load ( lib.tv ) included ;\nload 3 sq .\n"},
     ["p.tv"], [], 0, []),
    ("a word that includes a file left open", {"lib.tv": "( a\n",
                                                "p.tv": ":load ( lib.tv ) included ;\n"},
     ["p.tv"], [("lib.tv", 1, 1, "unclosed-form")], 1, ["never closes"]),
    ("a file that includes itself is read once", {"p.tv": "( p.tv ) included\n1 .\n"},
     ["p.tv"], [], 0, []),
    # A file included in a definition is read where the word runs: its open form goes on
    # in the rest of the body, and it sees the words defined before the call.
    ("a form of an included file continued in the body",
     {"open.tvi": "{ 1\n", "p.tv": ":load ( open.tvi ) included 2 } execute .s ;\nload\n"},
     ["p.tv"], [], 0, []),
    ("a word defined after the including word but before its call",
     {"lib.tv": "helper .\n", "p.tv": ":load ( lib.tv ) included ;\n:helper 1 ;\nload\n"},
     ["p.tv"], [], 0, []),
    ("a file's findings once however often it is included",
     {"lib.tv": "frob\n", "p.tv": "( lib.tv ) included\n( lib.tv ) included\n"},
     ["p.tv"], [("lib.tv", 1, 1, "unknown-word")], 1, []),
    ("the depth goes on through an included file",
     {"lib.tv": "1 2\n", "p.tv": "( lib.tv ) included + + .\n"},
     ["p.tv"], [("p.tv", 1, 23, "stack-underflow")], 1, []),
    ("a bye in an included file", {"lib.tv": "bye\n", "p.tv": "( lib.tv ) included frob\n"},
     ["p.tv"], [], 0, []),
    # Names made at run time: one note, and no unknown-word or unset-variable.
    ("an included file that cannot be read", {"p.tv": "( gone.tv ) included\nfrob $v\n"},
     ["p.tv"], [], 0, ["p.tv: note: ", "'gone.tv'", "may be incomplete"]),
    ("interpret", {"p.tv": "accept interpret\nfrob $v\naccept interpret\n"}, ["p.tv"], [], 0,
     ["p.tv: note: \"interpret\""]),
    ("an included name made at run time", {"p.tv": "accept parse-name included\n"}, ["p.tv"],
     [], 0, ["p.tv: note: "]),
    ("names still checked by the other checks", {"p.tv": "accept interpret 2*\n"}, ["p.tv"],
     [("p.tv", 1, 18, "number-prefix")], 1, ["note"]),
]


def run(check, arguments, cwd=None, stdin=""):
    return subprocess.run([check] + arguments, input=stdin, capture_output=True, text=True,
                          cwd=cwd, timeout=20)


def parse(stdout):
    """Return (findings, notes, stray lines) of the output."""
    findings, notes, stray = [], [], []
    for line in stdout.splitlines():
        finding = FINDING.match(line)
        if finding:
            findings.append((finding.group(1), int(finding.group(2)), int(finding.group(3)),
                             finding.group(5)))
        elif NOTE.match(line):
            notes.append(line)
        else:
            stray.append(line)
    return findings, notes, stray


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def expect(self, name, condition, detail):
        if condition:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAIL {name}: {detail}")


def check_run(results, name, process, findings, status, texts):
    """A case whose expected texts mention a note must give exactly one, others none."""
    got, notes, stray = parse(process.stdout)
    expected_notes = 1 if any("note" in text for text in texts) else 0
    results.expect(name, got == findings and process.returncode == status and not stray and
                   len(notes) == expected_notes and
                   all(text in process.stdout for text in texts),
                   f"expected {findings} status {status} holding {texts}, got {got} status "
                   f"{process.returncode}\n{process.stdout}{process.stderr}")


def run_table(check):
    results = Results()
    for name, code, findings, texts in CODE_CASES:
        process = run(check, ["-e", code])
        expected = [("<command line>",) + finding for finding in findings]
        check_run(results, name, process, expected, 1 if findings else 0, texts)
    for name, files, arguments, findings, status, texts in FILE_CASES:
        with tempfile.TemporaryDirectory() as directory:
            for file, content in files.items():
                with open(os.path.join(directory, file), "w", encoding="utf-8", newline="") as f:
                    f.write(content)
            check_run(results, name, run(check, arguments, cwd=directory), findings, status,
                      texts)

    # Standard input is a program read line by line.
    process = run(check, ["-"], stdin="[ 1\n2 ] execute\nfrob\n")
    check_run(results, "standard input", process, [("<stdin>", 3, 1, "unknown-word")], 1, [])
    check_run(results, "clean standard input", run(check, ["-"], stdin="1 .\n"), [], 0, [])

    # Status 2: an unreadable file or wrong usage, said on standard error; 2 wins over 1.
    with tempfile.TemporaryDirectory() as directory:
        warned = os.path.join(directory, "warned.tv")
        with open(warned, "w", encoding="utf-8") as f:
            f.write("frob\n")
        missing = os.path.join(directory, "missing.tv")
        for name, arguments, findings in [
                ("a missing file", [missing], []),
                ("a directory", [directory], []),
                ("a missing file after warnings", [warned, missing],
                 [(warned, 1, 1, "unknown-word")]),
        ]:
            process = run(check, arguments)
            got, _, _ = parse(process.stdout)
            results.expect(name, process.returncode == 2 and got == findings and
                           arguments[-1] in process.stderr,
                           f"status {process.returncode}, {got}, stderr {process.stderr!r}")
    for name, arguments in [("no arguments", []), ("-e without code", ["-e"]),
                            ("an unknown option", ["-x", "file.tv"])]:
        process = run(check, arguments)
        results.expect(name, process.returncode == 2 and process.stdout == "" and
                       process.stderr != "",
                       f"status {process.returncode}, {process.stdout!r}, {process.stderr!r}")
    process = run(check, ["-e", ":sq dup * ;", "-e", "3 sq ."])
    check_run(results, "each -e code is a program of its own", process,
              [("<command line>", 1, 3, "unknown-word")], 1, [])
    # Output that is lost, and memory that runs out: one report line and status 2.
    def limit_memory():
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

    fates = [
        ("findings into a full output", ["-e", "frob"], "/dev/full", None,
         "cannot write the findings: No space left on device"),
        ("help into a full output", ["--help"], "/dev/full", None,
         "cannot write the findings: No space left on device"),
        ("findings into a closed output", ["-e", "frob"], os.devnull, lambda: os.close(1),
         "cannot write the findings: Bad file descriptor"),
        ("an endless line under a memory limit", ["/dev/zero"], os.devnull, limit_memory,
         "out of memory"),
    ]
    # A sanitizer build reserves more address space than the limit leaves.
    starts_limited = subprocess.run([check, "-e", "1"], capture_output=True, timeout=60,
                                    preexec_fn=limit_memory).returncode == 0
    for name, arguments, stdout, preexec, message in fates:
        if not os.path.exists(stdout) or (preexec is limit_memory and not starts_limited):
            continue
        with open(stdout, "w") as out:
            process = subprocess.run([check, *arguments], stdout=out, stderr=subprocess.PIPE,
                                     text=True, timeout=60, preexec_fn=preexec)
        lines = process.stderr.splitlines()
        results.expect(name, process.returncode == 2 and len(lines) == 1 and
                       lines[0].endswith(message),
                       f"status {process.returncode}, {process.stderr!r}")
    process = run(check, ["--help"])
    results.expect("help", process.returncode == 0 and "-e, --exec:" in process.stdout,
                   f"status {process.returncode}, {process.stdout!r}")
    presentation(results, check)

    # Only regular files are followed: a device, a FIFO or standard input would wait or
    # never end, and gets the note instead. Standard input is held open here, so that
    # reading it would hang until the timeout.
    with tempfile.TemporaryDirectory() as directory:
        fifo = os.path.join(directory, "fifo")
        os.mkfifo(fifo)
        read_end, write_end = os.pipe()
        for device in ["/dev/stdin", "/dev/zero", fifo]:
            process = subprocess.run([check, "-e", f"( {device} ) included frob"], stdin=read_end,
                                     capture_output=True, text=True, timeout=20,
                                     preexec_fn=limit_memory if starts_limited else None)
            check_run(results, f"included {device}", process, [], 0,
                      ["note: ", f"'{device}'", "no regular file"])
        os.close(read_end)
        os.close(write_end)
    return results


def on_terminal(check, arguments, environment):
    """Standard output of tolva-check run with a terminal as its standard output."""
    main, side = pty.openpty()
    subprocess.run([check] + arguments, stdout=side, stderr=subprocess.DEVNULL, timeout=20,
                   env={**os.environ, **environment})
    os.close(side)
    output = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:  # The terminal's other side is closed: all has been read.
            break
        if not chunk:
            break
        output += chunk
    os.close(main)
    return output.decode().replace("\r\n", "\n")


def presentation(results, check):
    """The source line and caret, colour, one check turned off, --version, reasons."""
    with tempfile.TemporaryDirectory() as directory:
        # A tab stays a tab under the line, and a character of two bytes takes one place.
        program = os.path.join(directory, "p.tv")
        with open(program, "w", encoding="utf-8") as f:
            f.write("1 .\n\t( \u00e9 ) .. dpu 2*\n")
        finding = f"{program}:2:12: warning: "
        caret = ["    2 | \t( \u00e9 ) .. dpu 2*", "      | \t         ^~~",
                 "    2 | \t( \u00e9 ) .. dpu 2*", "      | \t             ^~"]
        lines = run(check, ["--caret=always", program]).stdout.splitlines()
        results.expect("caret under each finding", len(lines) == 6 and
                       lines[0].startswith(finding) and lines[1:3] == caret[:2] and
                       lines[4:6] == caret[2:], f"{lines}")
        for name, arguments, text in [
                ("caret from standard input", ["--caret=always", "-"], "1 dpu\n"),
                ("caret from -e code", ["--caret=always", "-e", "1\n1 dpu"], None)]:
            lines = run(check, arguments, stdin=text or "").stdout.splitlines()
            results.expect(name, len(lines) == 3 and lines[2] == "      |   ^~~", f"{lines}")
        # At a terminal: caret and colour by default; NO_COLOR keeps the caret only.
        shown = on_terminal(check, [program], {})
        plain = on_terminal(check, [program], {"NO_COLOR": "1"})
        never = on_terminal(check, ["--caret=never", program], {"NO_COLOR": "1"})
        results.expect("at a terminal", "\033[" in shown and "^~~" in shown, repr(shown))
        results.expect("NO_COLOR", "\033" not in plain and caret[1] in plain.splitlines(),
                       repr(plain))
        results.expect("--caret=never", "^" not in never and finding in never, repr(never))
        # Vim's quickfix list, with its default error format, finds each finding and
        # takes none of the caret lines for one.
        output = os.path.join(directory, "findings.txt")
        listed = os.path.join(directory, "quickfix.txt")
        with open(output, "w", encoding="utf-8") as f:
            f.write(run(check, ["--caret=always", program]).stdout)
        subprocess.run(["vim", "-es", "-u", "NONE", "-i", "NONE", "-c", "set efm&",
                        "-c", f"cgetfile {output}",
                        "-c", "call writefile(map(filter(getqflist(), 'v:val.valid'), "
                              "'bufname(v:val.bufnr).\":\".v:val.lnum.\":\".v:val.col'), "
                              f"'{listed}')", "-c", "qa!"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        entries = open(listed, encoding="utf-8").read().split() if os.path.exists(listed) else []
        results.expect("vim's quickfix list", entries == [f"{program}:2:12", f"{program}:2:16"],
                       f"{entries}")
        # -Wno-CHECK leaves that check's findings out, and the status follows.
        process = run(check, ["-Wno-unknown-word", "-Wno-number-prefix", program])
        results.expect("-Wno-CHECK", process.returncode == 0 and process.stdout == "",
                       f"{process.returncode} {process.stdout!r}")
        process = run(check, ["-Wno-unknown-word", program])
        results.expect("-Wno-CHECK leaves the others", process.returncode == 1 and
                       parse(process.stdout)[0] == [(program, 2, 16, "number-prefix")],
                       process.stdout)
        process = run(check, ["-Wno-nosuch", program])
        results.expect("-Wno- of no check", process.returncode == 2 and "nosuch" in process.stderr
                       and process.stdout == "", process.stderr)
        for name, path, reason in [("the reason a file cannot be read",
                                    os.path.join(directory, "missing.tv"),
                                    "No such file or directory"),
                                   ("a directory's reason", directory, "Is a directory")]:
            process = run(check, [path])
            results.expect(name, process.returncode == 2 and
                           process.stderr.rstrip().endswith(f"cannot read {path}: {reason}"),
                           process.stderr)
    for option in ["-v", "--version"]:
        process = run(check, [option])
        results.expect(option, process.returncode == 0 and
                       process.stdout.startswith("tolva-check, Tolva v"), process.stdout)


def stack_guard(check, tolva, count=150):
    """Generated programs: one that runs to its end gets no stack-underflow finding, and a
    straight line whose first error is an underflow gets one, at the failing token."""
    results = Results()
    rng = random.Random(24)
    shapes = [cache_differential.old_shapes, cache_differential.loop_shapes,
              cache_differential.call_shapes, cache_differential.suspended_shapes,
              cache_differential.fixed_shapes]
    clean = 0
    # A sanitizer build reserves more address space than the differential test's limit.
    limit = cache_differential.limit_memory
    if subprocess.run([tolva, "-e", "1"], capture_output=True, timeout=60,
                      preexec_fn=limit).returncode != 0:
        limit = None
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "p.tv")

        def runs_clean(lines):
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")
            try:
                ran = subprocess.run([tolva, path], capture_output=True, timeout=3,
                                     stdin=subprocess.DEVNULL, preexec_fn=limit)
            except subprocess.TimeoutExpired:
                return False
            return ran.returncode == 0 and not ran.stderr

        for number in range(count):
            # Most of these programs fail somewhere on purpose: the longest run of lines
            # from the start that runs clean is the program.
            lines = rng.choice(shapes)(rng)
            low, high = 0, len(lines)
            while low < high:
                middle = (low + high + 1) // 2
                low, high = (middle, high) if runs_clean(lines[:middle]) else (low, middle - 1)
            if low == 0 or not runs_clean(lines[:low]):
                continue
            clean += 1
            got, _, _ = parse(run(check, [path]).stdout)
            results.expect(f"generated program {number} runs clean",
                           not any(f[3] == "stack-underflow" for f in got),
                           f"{got}\n{open(path, encoding='utf-8').read()}")
    results.expect("generated programs that run clean", clean >= count // 5, f"only {clean}")
    underflows = 0
    for number in range(count):
        tokens = " ".join(rng.choice(cache_differential.PURE)
                          for _ in range(rng.randint(1, 8))).split()
        failing = None
        for end in range(1, len(tokens) + 1):
            ran = subprocess.run([tolva, "-e", " ".join(tokens[:end])], capture_output=True,
                                 text=True, timeout=10)
            if ran.stderr:
                failing = end - 1 if "tack underflow" in ran.stderr else None
                break
        if failing is None:
            continue
        underflows += 1
        code = " ".join(tokens)
        column = len(" ".join(tokens[:failing])) + (1 if failing == 0 else 2)
        got, _, _ = parse(run(check, ["-e", code]).stdout)
        first = next((f for f in got if f[3] == "stack-underflow"), None)
        results.expect(f"straight line {code!r}", first is not None and first[2] == column,
                       f"expected a stack-underflow at column {column}, got {got}")
    results.expect("straight lines that underflow", underflows >= count // 5, f"only {underflows}")
    return results


def run_clean(check, files):
    results = Results()
    for file in files:
        process = run(check, [file])
        results.expect(file, process.returncode == 0 and process.stdout == "" and
                       process.stderr == "",
                       f"status {process.returncode}\n{process.stdout}{process.stderr}")
    return results


def main():
    if len(sys.argv) < 2 or (len(sys.argv) > 2 and sys.argv[2] != "--clean"):
        sys.exit(__doc__)
    check = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2:
        if len(sys.argv) == 3:
            sys.exit("no files given")
        results = run_clean(check, sys.argv[3:])
    else:
        results = run_table(check)
        tolva = os.path.join(os.path.dirname(check), "tolva")
        guard = stack_guard(check, tolva)
        results.passed += guard.passed
        results.failed += guard.failed
    print(f"{results.passed} passed, {results.failed} failed")
    sys.exit(1 if results.failed else 0)


if __name__ == "__main__":
    main()
