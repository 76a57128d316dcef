#!/usr/bin/env python3
"""Builds the fuzzer's seed corpus from the end-to-end scripts and the shapes below.

Each script becomes one input in the harness's layout: the program text, then a NUL
and the first line the script feeds to standard input (if any). Run it again after
adding scripts or shapes:  fuzz/make_corpus.py tests/scripts fuzz/corpus
"""

import hashlib
import pathlib
import re
import sys

STDIN = re.compile(rb"(?:^|\s)\\ stdin: ?(.*)$", re.MULTILINE)

# Programs of the shapes a fast evaluator runs its own way, so that mutations start
# from them: pure loop bodies failing at one pass, superinstruction shapes with their
# words redefined under them, calls three deep, words replaced while suspended,
# one-step definitions in lists (unclosed, with ":" or ";" redefined), aliases
# retargeted in loops, and loops long enough for the harness's poll budget to stop
# them inside a pass or a call. Each ends showing the state.
SHAPES = [
    "0 =k 1 =x [ $x 1 + =x $k 1 + =k ] 100 times $x . $k . .s\n",
    "2 [ dup * ] 3 times .s [ 1 0 / ] 2 times + .s\n",
    "0 =k { 1 +k } while { $k 5 < } repeat 5 { 1- } while { dup 0 > } repeat .s $k .\n",
    "0 =k { 1 +k } until { $k 3 = 2 * $k 4 = + } repeat $k . cr\n",
    "[ 0 0 / { 1 } iftrue 0 0 / { 2 } iffalse 0 negate { 3 } iffalse ] 2 times .s\n",
    "0 =k [ 1 +k $i 2 = { drop } iftrue ] 5 times\n$k . $i . .buffer\n",
    "0 =k 1 { 1 +k dup * $k 3 = [ 1 0 mod ] iftrue } while { $k 5 < } repeat\n.s .buffer\n",
    "0 =k [ 1 +k 1 2 + $i 1 = { :+ foo ; } iftrue ] 3 times\n.s ?+\n",
    "0 =k [ $k 1 + =k $k 3 < { :1 2 ; } iffalse ] 5 times $k .\n",
    ":c 1 +k $k 3 = [ 2 =x ( gone ) foo ] iftrue 7 ; :b [ c ] 5 times ; "
    ":a { b } until { 1 } repeat ;\n0 =k a 8\n.s .. .buffer $x . execute\n",
    ":c1 1 2 foo ; :c2 3 c1 4 ; :c3 5 c2 6 ; c3\n.s c3 .s\n",
    ":a 5 b 6 ; :b 'a /a 7 ; a a .s\n:a 5 b 6 ; [ :a 8 ; 7 ] /b a a .s ?a\n",
    ":a 1 b 2 ; :b 3 c 4 ; :c [ 0 ] /a [ 9 ] /b 5 ; a a b .s\n",
    ":a [ { $i } /a 1 ] 3 times a ; a a .s ?a\n",
    "[ :d $i 2 * ; d ] 3 times d .s .buffer ..\n",
    "[ :e 1 2 ] 2 times 3 ; e\n.s .buffer ;\n?e\n",
    "[ 7 ] /; [ :d 1 ; ] execute .buffer\n:; 8 ;\n",
    "[ 9 ] /:d [ :d 1 ; ] execute .s\n( 5 ) @:d [ :d 1 ] 2 times .s\n",
    "( ; ) @semi [ :d 4 semi ] execute 5 ; d .s ?d\n",
    "( 1 ) @a [ a ( 2 ) @a a ] 3 times .s\n( dup ) @a 3 [ a a * ( 1+ ) @a ] 2 times .s\n",
    "( $k ) @a 5 =k [ a 1 +k ( +k ) @a ] 2 times $k .\n",
    ":w 2 ; [ w ( 7 ) @w ] 2 times w .s aliases\n",
    ":f 1 +n f ; 0 =n f\n$n . :m 1 +n [ m2 ] execute ; :m2 interpret ;\naccept 0 =n m\n$n .\0m\n",
    ":x 1 +n 1 [ y ] iftrue ; :y ( x ) @z z ; 0 =n x\n$n .\n",
    "0 =k 0 =x [ 1 +k $k 2 * =x ] 1000000 times\n$k . $x . $i .\n",
    "0 =k { 1 +k $k $k * =x } while { $k 100000000 < } repeat\n$k . .s\n",
    ":sq dup * ; :quad sq sq ; [ $i quad drop ] 100000 times\n.s 3 quad .\n",
    "[ ( a b ) 1 ] /q [ q ] 10000 times\n.. .buffer\n",
    ":w dup [ drop 1 ] iftrue [ 2 ] iffalse ; :f 0 w 1 w ; [ f .buffer ] 2 times .s\n",
    ":f dup 2 < dup [ 0 + ] iftrue [ 1- dup f swap 1- f + ] iffalse ; 12 f .\n",
    ":w [ 5 6 ] [ 3 ] /w ; [ w w w ] execute .s .buffer\n",
    ":w [ 5 6 ] ; [ w { 9 } /w execute w ] execute .s\n",
    ":w [ 4 ] ; :v w execute ; [ v :w [ 8 ] ; v ] execute .s\n",
    ":w 1 ; 0 =n [ [ w +n ] 3 times :w 2 ; ] 2 times $n .\n",
    ":w $i 3 - 0 swap mod ; 0 =n [ w +n ] 6 times $n .\n",
    "0 =n 9 =lim { $n 1+ =n $n drop } while { $lim $n > } repeat $n .\n",
    "0 =n 0 =s { 1 +n 2 -s } until { $s -20 <= } repeat $n . $s .\n",
    ":g { swap over mod } while { dup 0 <> } repeat drop ; 0 =s [ $i 1+ 12 g +s ] 90 times $s .\n",
    ":t dup 2 mod =o $o [ 3 * 1+ ] iftrue $o not [ 2 / ] iftrue ; 0 =o [ $i 5 + t . ] 60 times\n",
    ":in [ $i +n ] 3 times ; 0 =n [ in $i +n $i 2 - [ 1 +n ] times ] 40 times $n . .buffer\n",
    "0 =s [ ( x $i ) .. [ { 7 } 8 ] execute +s 1 [ 1 $i 9 - mod +s ] iftrue ] 20 times .buffer ..\n",
    ":b { 1 +n } ; :t { $n 9 < } ; 0 =n [ b until t repeat { 1 +n } while { $n 3 mod } drop 1 repeat ] "
    "30 times $n .\n",
    "1 =x 0 =y 0.5 =d [ $x $d * -y $y $d * +x $x $y - =x $x $d mod +s ] 500 times $x . $y .\n",
    ":t { 1 +n t } ; :u { $n 40 < u } ; 0 =n t 20 times { 1 +n } while u repeat $n .\n",
    ":p 1 2 3 4 + + + ; 0 =s [ [ p +s ] 3 times { dup 5 p + drop } 2 times ] 20 times $s .\n",
    ":f dup 2 < dup [ 0 + ] iftrue [ 1- dup f swap 1- f + ] iffalse ; 15 f . 40 budget 12 f .s\n",
    ":d dup 0 > [ 1- d ( x ) .. { 1 +n } 2 times ] iftrue ; 0 =n 6 d $n . :e e ; e .s :z drop z ; z\n",
    ":s dup 0 > [ dup 1- s + ] iftrue 1 0 mod ; 9 s .s :h 1 [ h ] iftrue ; h clear 3 h\n",
    ":a dup 0 > [ 1- b 1+ ] iftrue ; :b c ; :c dup 3 = [ 0 0 mod ] iftrue a ; 0 =s "
    "[ $i 7 mod a +s ] 30 times $s . 5 a .s :b 2 + ; 6 a .s\n",
    ":ack over 0 = dup [ rot rot swap drop 1+ swap ] iftrue [ dup 0 = dup { drop drop 1- 1 ack 1 "
    "} iftrue { over swap 1- ack swap 1- swap ack } iffalse ] iffalse ; 2 3 ack . 1 ack .s\n",
    ":q over 0 = dup [ -rot drop swap ] iftrue [ + ] iffalse ; 0 =s [ $i 3 mod 5 q +s ] 9 times "
    "$s . 0 q .s 0 over [ 7 -rot ] iftrue [ drop 9 ] iffalse .s\n",
    ":g { swap over mod } while { dup 0 <> } repeat drop ; 0 =s [ $i 1+ 12 g +s ] 40 times $s . "
    "5 [ { 1- } until { dup 0 <= } drop 0 repeat ] 3 times .s 0 g\n",
    "1 2 3 [ $i 3 mod 0 = { $i } iftrue $i 4 mod 1 = { drop } iftrue ] 30 times .s 0 =n "
    "{ 1 +n $n 2 mod { drop } iftrue } while { dup 0 <> } repeat .s\n",
    "0 =s [ $i 3 mod 3000 * spaces 1 +s $i 2 mod { 2 spaces } iftrue ] 9 times cr $s . "
    "[ $i 1- spaces ] 3 times cr\n",
    "0 =s [ { 1 +s } /* run it */ execute $i /* i */ 3 mod +s ( x ) /* y */ ] 40 times "
    ".buffer $s . :*/ 5 ; [ $i /* x */ + ] 3 times .s\n",
]

# Inputs of the second mode (a first byte \x01): C++-side edits between evaluations
# ("!" lines) and from the handler "cpp" (the edit script after the second NUL), of
# block, the dictionaries and a word's handler called directly, while lists, loops,
# forms and calls have what they resolved to remembered.
EDIT_SHAPES = [
    "\x01:w [ 1 2 ] execute ; :v execute ; w\n!block 7\n!call v\n.s\n",
    "\x01:w [ 1 2 ] execute ; :v 1 iftrue ; w\n!erase w | block 7 8 9 | call v\n.s\n",
    "\x01:w [ 1 2 ] execute ; :v execute ;\ncpp .s\n\0\0call w | block 5 6 7 | call v\n",
    "\x01:w [ 3 ] execute ; w\n!block 4 | stack | eval 2 | call times | loop 5 | block 0"
    " | eval 0 | call repeat\n.s\n",
    "\x011 =x [ $x . cr cpp ] 3 times .s\n\0\0unvar x | var x 5\nerase + | word + 9\nclear\n",
    "\x01:a 1 b 2 ; :b 3 cpp 4 ; a a\n.s\n\0\0erase a | erase b\nword b 8 | keep a\n"
    "kept a\n",
    "\x01[ 1 2 + cpp ] /r r r r .s\n\0\0word + 7\nnative + | rehash\nalias + 5 | sigil $\n"
    "unalias + | unsigil $\n",
    "\x010 =n { 1 +n cpp } while { $n 4 < } repeat $n .\n\0\0unvar n\nblock 0\n"
    "loop 9 | interpret 1 +n\nterminator ]\n",
    "\x01:w [ 5 6 ] cpp [ 3 ] ; [ w execute w execute ] execute .s .buffer\n\0\0"
    "block 9 | call .buffer\nerase w | collected 4\n",
    "\x01:d dup 0 > [ 1- cpp d ] iftrue ; 6 d .s\n\0\0collected 1 2 | text t\n"
    "input 3 4 | call interpret\nword d drop\n",
]


def main():
    source, target = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    target.mkdir(parents=True, exist_ok=True)
    written = 0
    for script in sorted(source.rglob("*.tv")):
        text = script.read_bytes()
        seed = text
        stdin = STDIN.search(text)
        if stdin:
            seed += b"\0" + stdin.group(1)
        name = hashlib.sha1(seed).hexdigest()
        (target / name).write_bytes(seed)
        written += 1
    for shape in SHAPES + EDIT_SHAPES:
        seed = shape.encode()
        (target / hashlib.sha1(seed).hexdigest()).write_bytes(seed)
        written += 1
    print(f"{written} seeds in {target}")


if __name__ == "__main__":
    main()
