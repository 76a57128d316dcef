#!/usr/bin/env python3
"""Runs generated programs on two builds and demands byte-identical results.

The programs redefine words, aliases, the opening and closing words of forms and the
control words while they run, inside loops and word bodies, which is where remembered
token resolutions, compiled lists, fused loops and one-step forms could go stale. One
build remembers and compiles, the other evaluates every token afresh by the rules; any
difference in output, errors, status or the state left behind is a fault. Each build
is bounded_run.cpp, which gives every line a poll budget and writes out the whole
Context after each failing line and at the end; a program may also set the budget
itself ("N budget"), so that interrupts land inside loops and calls at exact tokens.
Every third program runs whole instead, as a program file runs.

    cache_differential.py CACHED UNCACHED [--count N] [--seed S]
"""

import argparse
import difflib
import random
import resource
import subprocess
import sys

# The budget stops run-away loops at an exact token. What it does not bound (a build
# out of memory, a process that hangs) is cut off and left undecided rather than
# compared. The memory limit rules out sanitizer builds, which reserve far more
# address space.
TIMEOUT_SECONDS = 3
MEMORY_BYTES = 512 << 20
RUNNER_NOT_STARTED = 3  # bounded_run's status when its thread cannot be made.
POLLS_PER_LINE = "100000"
options = argparse.Namespace()


# Both builds bound nesting at the same count, but the plain one recurses natively, and
# in an unoptimised build its frames are large enough to reach the native stack's end
# first, where its partial effects depend on frame sizes: its stack is given room for
# the whole count.
STACK_BYTES = 64 << 20


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_BYTES, MEMORY_BYTES))
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    if hard == resource.RLIM_INFINITY or hard >= STACK_BYTES:
        resource.setrlimit(resource.RLIMIT_STACK, (STACK_BYTES, hard))

NAMES = ["w", "v", "dup", "drop", "+", "1+", "<", "swap", "1-", "over", "]", "}", ";", "true",
         "x", "5", "$n", "+n"]
# Redefined less often, since a program that has lost "[" or "times" mostly fails.
FORM_AND_CONTROL = ["[", "]", "(", ")", "{", "}", "/*", "*/", ";", "times", "iftrue", "iffalse",
                    "execute", "while", "until", "repeat"]
ATOMS = ["1", "2", "3", "0", "dup", "drop", "swap", "over", "+", "-", "*", "1+", "negate",
         ".", "cr", "w", "v", "x", "true", "false", "$n", "1 +n", "=n", "$i", ".s", "depth",
         "5", "7", "( t )", "..", "clear", "i", "<", "=", ">", "1-", "2 <", "[ 1 ] iftrue",
         "2 rec", "[ w ] iffalse"]

# Calls nested through user words and blocks: a word replaced while its own call runs,
# errors and the nesting bound several calls down, a form left open by a called word.
# Only what does not depend on where the bound falls is shown after it.
FIXED = [
    # A one-step definition run from a block's frame, where the form left open by the
    # list before writes block under that frame, pass after pass.
    "200 budget { 3 :s dup [ dup 1 [ 1- s ] iftrue ; s } while repeat\n",
    ":r dup 2 < dup [ 0 + ] iftrue [ 1- dup r swap 1- r + ] iffalse ; 12 r .s 99 budget 12 r\n"
    ".s clear :z drop z ; 1 2 z .s :y 1 y ; y depth .\n",
    ":w 1 [ 2 ] /w 3 ; w w .s\n:a 5 b 6 ; :b [ 20 ] /a 7 ; a a .s\n",
    ":c 1 [ 2 ] /q foo 3 ; :b 4 1 [ c ] iftrue 5 ; :a 6 b 7 ; a 8\n.s .buffer q .s\n",
    ":d dup 0 > [ 1- d ] iftrue ; 3 d nope\n.s 4 d .s clear [ ] iftrue .s\n",
    ":f f ; f\nclear 1 2 + .s\n:g [ g ] execute ; g\nclear 3 .s :h 1 [ h ] iftrue ; h\n"
    "clear .buffer 5 .s\n",
    ":o [ ; :p o 1 2 ] 3 ; p execute .s .buffer\n",
    ":e execute ; e 1 [ 2 ] /e e e .s\n",
]


def name(rng):
    return rng.choice(FORM_AND_CONTROL) if rng.random() < 0.15 else rng.choice(NAMES)


def body(rng, depth):
    parts = []
    for _ in range(rng.randint(1, 5)):
        choice = rng.random()
        if depth > 0 and choice < 0.12:
            parts.append(f"[ {body(rng, depth - 1)} ] {rng.randint(0, 3)} times")
        elif choice < 0.22:
            parts.append(f":{name(rng)} {body(rng, depth - 1) if depth else rng.choice(ATOMS)} ;")
        elif choice < 0.30:
            parts.append(f"[ {rng.choice(ATOMS)} ] /{name(rng)}")
        elif choice < 0.38:
            parts.append(f"( {rng.choice(ATOMS).split()[0]} ) @{name(rng)}")
        elif choice < 0.42:
            parts.append(f"'{name(rng)} execute")
        elif depth > 0 and choice < 0.47:
            parts.append(f"0 =c {{ 1 +c {body(rng, depth - 1)} }} while {{ $c 3 < }} repeat")
        else:
            parts.append(rng.choice(ATOMS))
    return " ".join(parts)


def old_shapes(rng):
    lines = ["0 =n", ":w 1 ;", ":v w w + ;", "( 4 ) @x", ":rec dup 0 > [ 1- rec ] iftrue ;"]
    for _ in range(rng.randint(3, 10)):
        line = body(rng, 3)
        if rng.random() < 0.3:
            line = f":{rng.choice(['w', 'v', 'run'])} {line} ; run w v"
        lines.append(line)
    return lines


# The shapes that fused loops and superinstructions take on: pure tokens only (numbers,
# variable sigils, arithmetic, comparisons, stack words, "."), which still fail on a
# shallow stack, an unset variable or "mod" by zero, and flags that may be NaN or -0.
PURE = ["1", "2", "3", "0", "7", "0.5", "dup", "drop", "swap", "over", "+", "-", "*", "/",
        "1+", "1-", "negate", "<", "=", ">", "<=", "<>", ".", "$k", "$x", "1 +k", "2 +x", "=x",
        "-k", "$i", "dup *", "$x 1 +", "$k 5 <", "dup 3 >", "3 +", "2 *", "0 0 /", "nan",
        "0 negate", "mod", "depth", "2dup", "rot", "abs", "max", "$u 2 <", "=u",
        "min", "and", "or", "2 min", "dup 0 and", "$k 3 or", "$x 1 max",
        # Number literals as the rules read them, and one out of range ("stod").
        "12abc", "0x10", ".5", "5.", "inf", "1e999", "1e-5",
        # A long name, which a compact note may keep aside.
        "1 +a_variable_with_a_name_longer_than_any_note",
        "$a_variable_with_a_name_longer_than_any_note"]
# What a pure body may do wrong at one pass: fail, or change under the loop what its
# tokens mean. None holds a block form: it stands in one already, inside the loop's own.
TURNS = ["foo", "$nope", "drop drop drop drop", "1 0 mod", ":+ * ;", "( drop ) @dup",
         "( 5 ) @$x", "'dup /1+", "0 =i", ":dup 2 ;", ":k 4 ;", "( $x ) @k", "'drop /<",
         "clear", ":* + ;", "while drop", "( 1 2 + ) @$k", "( ) @dup", ":dup dup dup ;",
         "7 =x", "'1- /+"]
# A few tokens the loop words test, with the flags: NaN (true for "iftrue"), -0 (false).
FLAGS = ["1", "0", "0 0 /", "0 negate", "$k 2 <", "dup 0 >", "$i 1 =", "nan"]


def pure(rng, low=1, high=6):
    return " ".join(rng.choice(PURE) for _ in range(rng.randint(low, high)))


def guarded(rng, braces):
    """A pure piece that may run a block on a flag: { X } iftrue, [ X ] iffalse."""
    piece = pure(rng, 0, 3)
    if rng.random() < 0.4:
        opening, closing = ("{", "}") if braces else ("[", "]")
        word = rng.choice(["iftrue", "iffalse"])
        piece += f" {rng.choice(FLAGS)} {opening} {pure(rng, 1, 3)} {closing} {word}"
    return piece


def turn_at(rng, counter, braces):
    """Something that happens at one pass only: an error or a change of meaning."""
    opening, closing = ("{", "}") if braces else ("[", "]")
    return f"{counter} {rng.randint(0, 4)} = {opening} {rng.choice(TURNS)} {closing} iftrue"


# Pieces a loop's body may hold besides: a comment, spaces (some polling as they write),
# a value pushed on some passes only, and an inner while loop through a word.
EXTRAS = ["/* a note */", "( x ) /* y */", "$k 3 mod spaces", "$k 2 mod 4097 * spaces",
          "$k 2 mod { $k } iftrue", "wl", "wl $j +x"]


def loop_shapes(rng):
    lines = ["0 =k 1 =x", ":w 1 ;", ":wl 0 =j { 1 +j } while { $j 3 < } repeat ;"]
    for _ in range(rng.randint(3, 8)):
        kind = rng.random()
        budget = rng.random() < 0.3
        forms = not budget or rng.random() < 0.5
        start = " ".join(rng.choice(["1", "2", "5", "$x", ""]) for _ in range(rng.randint(0, 3)))
        body_text = guarded(rng, True) if forms else pure(rng)
        if forms and rng.random() < 0.4:
            body_text += " " + turn_at(rng, "$i", True)
        if forms and rng.random() < 0.35:
            body_text += " " + rng.choice(EXTRAS)
        if not forms and kind >= 0.85:
            kind = 0
        if kind < 0.35:
            count = rng.choice(["0", "1", "3", "7", "2.9", "nan", "100", "1000", "0 negate",
                                "3e9", "2147483647"])
            line = f"{start} [ {body_text} 1 +k ] {count} times"
        elif kind < 0.6:
            turn = turn_at(rng, "$k", False) if forms and rng.random() < 0.4 else ""
            stop = rng.choice(["$k 5 <", "$k 3 <=", "dup 4 <", "$k 6 <>", "$k 300 <"])
            line = f"0 =k {start} {{ 1 +k {pure(rng, 0, 3)} {turn} }} while {{ {stop} }} repeat"
        elif kind < 0.75:
            stop = rng.choice(["$k 4 =", "$k 3 >", "dup 2 >", "1", "2"])
            line = f"0 =k {start} {{ 1 +k {pure(rng, 0, 3)} }} until {{ {stop} }} repeat"
        elif kind < 0.8:
            # A counter on the stack, the condition leaving it there.
            line = f"{rng.randint(0, 6)} {{ 1- {pure(rng, 0, 2)} }} while {{ dup 0 > }} repeat"
        elif kind < 0.85:
            # A NaN stop value, which no condition meets: only an error or the budget ends it.
            line = f"0 =k {{ 1 +k {pure(rng, 0, 2)} }} while {{ $k }} drop 0 0 / repeat"
        else:
            # Loops nested through a word, sharing "i".
            line = (f":in [ {pure(rng, 0, 3)} 1 +x ] {rng.randint(0, 3)} times ; "
                    f"[ in $i {pure(rng, 0, 2)} ] {rng.randint(1, 3)} times")
        if budget:
            line = f"{rng.randint(0, rng.choice([120, 5000]))} budget {line}"
        lines.append(line)
    return lines


def call_shapes(rng):
    """User words calling user words three deep, an error or an interrupt at the bottom,
    and calls through blocks."""
    budget = rng.random() < 0.5
    forms = not budget or rng.random() < 0.5
    bottoms = ["foo", "$nope", "drop drop drop drop drop", "1 0 mod", "1 2", "'c3 /c1", ""]
    links = ["c1", "'c1 execute", "c1 c1"]
    if forms:
        bottoms += ["[ 8 ] /c2", "[ 9 ] /c3", "( 7 ) @c1"]
        links += ["1 [ c1 ] iftrue", "[ c1 ] 2 times", "{ c1 } until { 1 } repeat",
                  "0 [ c1 ] iffalse"]
    bottom = rng.choice(bottoms)
    link = rng.choice(links)
    lines = [f":c1 {pure(rng, 0, 3)} {bottom} {pure(rng, 0, 2)} ;",
             f":c2 {pure(rng, 0, 2)} {link} {pure(rng, 0, 2)} ;",
             f":c3 {pure(rng, 0, 2)} c2 {pure(rng, 0, 2)} ;"]
    for _ in range(rng.randint(2, 4)):
        run = rng.choice(["c3", "c3 c3", "[ c3 ] 2 times", "c3 [ c2 ] execute", "1 =k c3 $k"])
        if budget and rng.random() < 0.7:
            run = f"{rng.randint(0, 60)} budget {run}"
        lines.append(f"{pure(rng, 0, 3)} {run}")
    return lines


def suspended_shapes(rng):
    """A word replaced, by a word it calls, while its frame waits for that call: with its
    own tokens, with others, by one-step definitions and by aliases, then called again."""
    replace = rng.choice(["'a /a", "[ {} ] /a", ":a {} ;", "( 7 ) @a", "'b /a", "[ {} ] /b",
                          ":b {} ;", "'a /b"])
    replace = replace.format(pure(rng, 0, 3))
    # "b" made from a block, since a one-step definition in it holds its own ";".
    lines = ["0 =k 1 =x",
             f":a {pure(rng, 0, 2)} b {pure(rng, 0, 2)} ;",
             f"{{ {pure(rng, 0, 2)} {replace} {pure(rng, 0, 2)} }} /b"]
    for _ in range(rng.randint(1, 3)):
        run = rng.choice(["a", "a a", "[ a ] 3 times", "1 [ a ] iftrue a", "{ a 1 +k } while "
                          "{ $k 3 < } repeat", "b a"])
        if rng.random() < 0.3 and (rng.random() < 0.5 or not set("[(") & set(replace)):
            run = f"{rng.randint(0, 30)} budget {run}"
        lines.append(run)
    return lines


# Words replaced while a frame of theirs is suspended: by themselves or by the words
# they call, with the same tokens or with others, through "/", "'" and one-step ":".
REDEFINITIONS = [
    ":w 1 [ 2 ] /w 3 ; w w",
    ":w 1 'w /w 2 ; w w",
    ":a 5 b 6 ; :b [ 20 ] /a 7 ; a a",
    ":a 5 b 6 ; :b 'a /a 7 ; a a",
    "[ 1 :w 2 ; 3 ] /w w w",
    "[ 1 :w 1 :w 2 ; 3 ] /w w w w",
    ":a 1 b 2 ; [ :a 3 ; 4 ] /b a a",
    ":r dup 0 > [ { 9 } /r 1- dup r 4 ] iftrue ; 2 r r",
    "[ { :w $i ; } execute w ] 3 times w",
    "[ :w 1 +k ; w ] 4 times $k",
]

# One-step definitions inside blocks and loop bodies: closed, unclosed (the form runs on
# into the next pass and the next line), and with ";" or a ":name" token redefined.
DEFINITIONS = [
    "[ :d $i 2 * ; d ] 3 times d",
    "{ :d 1 +k ; d } while { $k 3 < } repeat d $k",
    "[ :d 1 2 ] 2 times 3 ; d",
    "[ :d 1 2 ] 2 times",
    "[ 7 ] /; :d 1 ; 2",
    ":; 8 ; [ :d 1 ; ] execute d",
    "[ 9 ] /:d :d 1 ; d",
    "( 5 ) @:d [ :d 1 ; ] 2 times",
    "[ ; ] /e [ :d 3 e ] execute d",
    "[ :d 1 ; ( 2 ) @d d ] 2 times",
    "( ; ) @semi [ :d 4 semi ] execute 5 ; d",
    "[ { :d ; } execute d ] 2 times",
    "[ :d [ 1 ] ; d execute ] 2 times",
]

# Several forms run one after another by one word (if-else, a block and a text, a form
# whose block the next token calls), from loops and calls, with the word, its forms'
# closing words or the block replaced between or inside them.
FORMS = [
    ":w dup [ drop 1 ] iftrue [ 2 ] iffalse ; :f 0 w 1 w ; [ f .buffer ] 2 times",
    ":w [ 1 ] execute ( t ) [ 2 ] ; [ w w .. ] execute .buffer",
    ":f dup 2 < dup [ 0 + ] iftrue [ 1- dup f swap 1- f + ] iffalse ; 6 f",
    ":w [ 5 6 ] [ 3 ] /w ; [ w w w ] execute",
    ":w [ 5 ] ; :v w { 7 } w ; [ v execute v ] 2 times .buffer",
    ":w [ 5 6 ] ; [ w { 9 } /w execute w ] execute",
    ":w [ 1 ] :w 2 ; ; [ w w ] execute",
    ":w [ 1 +k ] execute [ $k ] ; 0 =k [ w drop ] 3 times $k",
    ":w [ 4 ] ; :v w execute ; [ v :w [ 8 ] ; v ] execute",
    ":w [ 4 ] ; [ w ] /] [ 1 ] w execute",
    ":w [ a b ] 'w ; [ w w ] execute .buffer",
    ":w { 1 } [ 2 ] ; { w } while { 0 } repeat .buffer",
]

# Compiled loops whose lists call user words, taken in: replaced between two runs of the
# loop, failing inside the call, deeper than the loops take them in, and counting loops
# spelled in other ways.
LOOP_CALLS = [
    ":w 1 ; 0 =n [ [ w +n ] 3 times :w 2 ; ] 2 times $n",
    ":w 1 ; 0 =n [ [ w +n ] 3 times [ 7 ] /w ] 2 times $n",
    ":w $i 3 - 0 swap mod ; 0 =n [ w +n ] 6 times $n",
    ":c $n 10 < ; :s 1 +n ; 0 =n { s } while { c } repeat $n",
    ":a b ; :b c ; :c d ; :d e ; :e 1 +n ; 0 =n [ a ] 4 times $n",
    ":e ; :w e 2 e ; 0 =n [ e w +n e ] 5 times $n",
    "0 =n 9 =lim { $n 1+ =n $n drop } while { $lim $n > } repeat $n",
    "0 =n 0 =s { 1 +n 2 -s } until { $s -20 <= } repeat $n $s",
    "0 { 1 + dup drop } while { dup 12 < } repeat",
]

# Compiled loops whose lists hold forms and the control words that run them: inner loops
# in words called from a loop, if and else through a variable, a block's own form, texts,
# a loop's parts apart from its forms, and a word replaced or an error inside a branch.
LOOP_FORMS = [
    ":g { swap over mod } while { dup 0 <> } repeat drop ; 0 =s [ $i 1+ 12 g +s ] 9 times $s",
    ":t dup 2 mod =o $o [ 3 * 1+ ] iftrue $o not [ 2 / ] iftrue ; 0 =o [ $i 5 + t . ] 6 times",
    ":c 0 =j { 1 +j } until { $j 3 >= } repeat ; 0 =n [ c $j +n ] 4 times $n .buffer",
    ":in [ $i +n ] 3 times ; 0 =n [ in $i +n ] 4 times $n",
    "0 =n [ $i 2 - [ 1 +n ] times ] 5 times $n $i",
    "[ ( x $i ) .. [ 1 2 ] { a } ] 3 times .buffer .. 'q",
    "0 =s [ [ { 7 } 8 ] execute +s ] 3 times $s .buffer",
    ":b { 1 +n } ; :t { $n 9 < } ; 0 =n [ b until t repeat ] 2 times $n",
    "0 =s [ 1 [ 1 $i 2 - mod +s ] iftrue ] 5 times $s",
    ":w 1 ; 0 =n [ 1 [ w +n ] iftrue :w 2 ; ] 3 times $n",
    "0 =n [ { 1 +n } while { $n 3 mod } drop 1 repeat ] 3 times $n",
    "0 =n [ $i 2 mod [ { 5 } ] iftrue execute +n ] 4 times $n .buffer",
]

# Aliases retargeted inside loops and bodies, with the word or number they replace;
# a replacement is one token, never expanded again, read as the rules read a token.
ALIAS_TARGETS = ["1", "1 2 +", "", "a", "b", "$k", "+k", "dup", ";", "]", "12abc", "1e999", "w",
                 "5", ":w"]
ALIASES = [
    "( 5 ) @b :5 9 ; [ ( {0} ) @a a b ( b ) @a a ] 2 times",
    "0 =k [ ( {0} ) @a 1 a ( {1} ) @a a ] 3 times",
    ":u ( {0} ) @a a ; 2 [ u u ] 2 times",
    "( 1 ) @a [ a ( 2 ) @a a ] 3 times",
    "( dup ) @a 3 [ a * ( drop ) @a ] 2 times",
    "( $k ) @a 0 =k [ a 1 +k ( +k ) @a ] 3 times $k",
    "( 1+ ) @a :u 5 a ; u ( 1- ) @a u",
    "( w ) @a :w 2 ; [ a :w 3 ; a ] 2 times",
    "( ] ) @a [ a ] execute",
    "( ; ) @a :d 1 a ; d",
    "( a ) @a [ a ] execute",
    "( + ) @- 5 3 [ - ( - ) @- - ] execute",
    "[ ( 6 ) @i $i i ] 2 times",
]


def recursive_shapes(rng):
    """Words that call themselves: if-else on a count, several forms a call, pure pieces
    around the calls, a turn at one depth (an error, a change of meaning), a call of
    another word that calls back, directly or through a third, loops inside, and deep or
    endless recursion."""
    braces = rng.random() < 0.5
    opening, closing = ("{", "}") if braces else ("[", "]")
    stop = rng.choice(["dup 1 <", "dup 2 <", "dup 0 =", "dup 3 < dup"])
    calls = rng.choice(["1- r{0}", "1- dup r{0} swap 1- r{0} +", "1- r{0} {1}", "{1} 1- r{0} drop",
                        "1- s{0}", "1- t{0}", "1- 2 {2} r{0} {3} times drop", "1- r{0} r{0}",
                        "r{0}"]).format(rng.randint(0, 1), pure(rng, 0, 2), opening, closing)
    turn = (f"dup {rng.randint(0, 5)} = {opening} {rng.choice(TURNS)} {closing} iftrue"
            if rng.random() < 0.4 else "")
    text = rng.choice(["", "( deep ) ..", f"{opening} {pure(rng, 1, 2)} {closing} drop"])
    lines = ["0 =k 1 =x",
             f":s0 {pure(rng, 0, 1)} r0 ;", f":s1 {pure(rng, 0, 1)} r1 ;",
             f":t0 {pure(rng, 0, 1)} s0 ;", f":t1 s1 {pure(rng, 0, 1)} ;"]
    for index in range(2):
        branch = rng.choice([
            f"{stop} {opening} {pure(rng, 0, 2)} {closing} iftrue "
            f"{opening} {turn} {calls} {text} {closing} iffalse",
            f"{stop} dup {opening} 0 + {closing} iftrue {opening} {calls} {closing} iffalse",
            f"dup 0 > {opening} {text} {calls} {turn} {closing} iftrue",
        ]).replace(f"r{1 - index}", f"r{index}")
        lines.append(f":r{index} {pure(rng, 0, 1) if rng.random() < 0.3 else ''} {branch} ;")
    for _ in range(rng.randint(2, 4)):
        run = rng.choice(["r0", "r1", "s0", "[ r0 ] 2 times", "r0 r1", "1 [ r1 ] iftrue",
                          "[ $i 6 mod r0 drop ] 40 times", "{ $i 4 mod r1 } 20 times",
                          "0 =k { $k r0 drop 1 +k } while { $k 30 < } repeat"])
        start = rng.choice(["3", "5", "8", "12", "0", "-1", "", "1 2"])
        if rng.random() < 0.4:
            run = f"{rng.randint(0, 300)} budget {run}"
        lines.append(f"{start} {run}")
    return lines


# Blocks that change the depth, and a second branch on a copy of the flag that may even
# the ways out again: "dup [ A ] iftrue [ B ] iffalse", with the copy moved, dropped or
# replaced inside A, literal flags, branches inside branches, and recursion on a count.
DEPTH_CHANGES = ["drop", "1", "2 3", "drop drop", "dup", "swap drop", "rot rot swap drop 1+ swap",
                 "over", "drop 0", "drop 1", "1+", "", "swap", "rot", "-rot", "2dup", "0 swap",
                 "1 swap", "drop 0 0", "depth", "0 0 /", "0 negate swap", "0 -rot", "7 -rot",
                 "0 rot", "1 rot", "swap 0 swap", "0 over", "over swap", "drop drop drop",
                 "-rot drop", "rot drop"]
CONDITIONS = ["dup 0 =", "dup 2 <", "over 0 =", "dup 3 mod 0 =", "$k 2 <", "1", "0", "nan",
              "dup", "2dup <", "0 negate", "0 over", "1 over", "0 swap", "dup 1 swap"]


def branching_shapes(rng):
    braces = rng.random() < 0.5
    outer = ("{", "}") if braces else ("[", "]")
    inner = ("[", "]") if braces else ("{", "}")

    def branch(pair, depth):
        first = rng.choice(DEPTH_CHANGES)
        second = rng.choice(DEPTH_CHANGES)
        if rng.random() < 0.3:
            second = f"1- b{rng.randint(0, 1)} {rng.choice(DEPTH_CHANGES)}"
        if depth == 0 and rng.random() < 0.4:
            second += " " + branch(inner, 1)
        if rng.random() < 0.15:
            first += " " + rng.choice(TURNS)
        keep = rng.choice(["dup", "dup", "", "dup dup", "0 over", "dup 5 swap"])
        words = rng.choice([("iftrue", "iffalse"), ("iffalse", "iftrue"), ("iftrue", "iftrue")])
        return (f"{rng.choice(CONDITIONS)} {keep} {pair[0]} {first} {pair[1]} {words[0]} "
                f"{pair[0]} {second} {pair[1]} {words[1]}")

    lines = ["0 =k 1 =x"]
    for index in range(2):
        # A count below which the word stops calling itself, so that most calls end.
        guard = f"dup 1 < {outer[0]} drop 0 {outer[1]} iftrue" if rng.random() < 0.5 else ""
        lines.append(f":b{index} {guard} {branch(outer, 0)} ;")
    if rng.random() < 0.3:
        lines.append(":ack over 0 = dup [ rot rot swap drop 1+ swap ] iftrue [ dup 0 = dup "
                     "{ drop drop 1- 1 ack 1 } iftrue { over swap 1- ack swap 1- swap ack } "
                     "iffalse ] iffalse ; 2 2 ack 1 3 ack")
    for _ in range(rng.randint(2, 5)):
        run = rng.choice(["b0", "b1", "b0 b1", "[ $i 5 mod b0 ] 12 times", "{ $i b1 } 8 times",
                          "0 =k { $k b0 1 +k } while { $k 9 < } repeat", "1 [ b1 ] iftrue",
                          "[ $i 3 mod 4 b1 drop ] 30 times"])
        start = rng.choice(["3", "5", "0", "1 2", "4 5 6", "", "", "2 0", "7 7 7 7", "0 1", "1"])
        if rng.random() < 0.4:
            run = f"{rng.randint(0, 400)} budget {run}"
        lines.append(f"{start} {run}")
    return lines


def fixed_shapes(rng):
    lines = ["0 =k 1 =x", ":w 1 ;"]
    for _ in range(rng.randint(2, 4)):
        line = rng.choice(REDEFINITIONS + DEFINITIONS + ALIASES + FORMS + LOOP_CALLS + LOOP_FORMS)
        for slot in ("{0}", "{1}"):
            line = line.replace(slot, rng.choice(ALIAS_TARGETS))
        if rng.random() < 0.3:
            line = f"{rng.randint(0, 40)} budget {line}"
        lines.append(line)
    return lines


def program(rng):
    shape = rng.random()
    if shape < 0.3:
        lines = old_shapes(rng)
    elif shape < 0.6:
        lines = loop_shapes(rng)
    elif shape < 0.72:
        lines = call_shapes(rng)
    elif shape < 0.76:
        lines = suspended_shapes(rng)
    elif shape < 0.80:
        lines = recursive_shapes(rng)
    elif shape < 0.88:
        lines = branching_shapes(rng)
    else:
        lines = fixed_shapes(rng)
    if rng.random() < 0.3:
        rng.shuffle(lines)
    # The state as the language shows it, each on its own line, so that an error in one
    # (an unset variable, the block failing) is compared too; bounded_run then writes
    # out the whole Context.
    lines += [".s", ".buffer", ".. cr", "$n . cr", "$k . cr", "$x . cr", "$i . cr",
              "?w", "?d", "?c1", "aliases", "words", "execute .s"]
    return "\n".join(lines) + "\n"


def run(binary, text, whole):
    arguments = [binary, POLLS_PER_LINE] + (["whole"] if whole else [])
    try:
        done = subprocess.run(arguments, input=text.encode(), capture_output=True,
                              timeout=TIMEOUT_SECONDS, preexec_fn=limit_memory)
        return done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired:
        return "timeout", b"", b""


def describe_difference(cached, uncached):
    status, out, err = ((a, b) for a, b in zip(cached, uncached))
    if status[0] != status[1]:
        print(f"status: cached {status[0]!r}, uncached {status[1]!r}")
    for label, (a, b) in (("stdout", out), ("stderr", err)):
        if a == b:
            continue
        print(f"{label}, first difference marked:")
        lines = difflib.unified_diff(b.decode(errors="replace").splitlines(),
                                     a.decode(errors="replace").splitlines(),
                                     "uncached", "cached", lineterm="", n=4)
        for line in list(lines)[:60]:
            print(f"  {line[:300]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("cached")
    parser.add_argument("uncached")
    parser.add_argument("--count", type=int, default=400)
    parser.add_argument("--seed", type=int, default=1)
    parser.parse_args(namespace=options)
    rng = random.Random(options.seed)
    undecided = 0
    seen = {b"interrupted": 0, b"nesting too deep": 0}
    programs = FIXED + [program(rng) for _ in range(options.count)]
    for number, text in enumerate(programs):
        # Every third program runs as a program file does: one evaluation of all lines.
        whole = number % 3 == 2
        cached = run(options.cached, text, whole)
        uncached = run(options.uncached, text, whole)
        for label, result in (("cached", cached), ("uncached", uncached)):
            if isinstance(result[0], int) and result[0] < 0:
                print(f"program {number} crashed the {label} build:\n{text}")
                return 1
            # Two runs that never started would compare equal and prove nothing.
            if result[0] == RUNNER_NOT_STARTED:
                print(f"the {label} runner could not start its evaluation thread")
                return 1
        # Where memory runs out depends on each build's own use of it.
        if "timeout" in (cached[0], uncached[0]) or b"bad_alloc" in cached[1] + uncached[1]:
            undecided += 1
            continue
        if cached != uncached:
            print(f"program {number} differs{' (run whole)' if whole else ''}:\n{text}")
            describe_difference(cached, uncached)
            return 1
        for key in seen:
            seen[key] += key in cached[1]
    print(f"{len(programs) - undecided} programs identical, {undecided} cut off undecided; "
          + ", ".join(f"{count} with {key.decode()}" for key, count in seen.items()))
    # Most programs must finish, or the comparison proves little.
    return 0 if undecided * 10 <= options.count else 1


if __name__ == "__main__":
    sys.exit(main())
