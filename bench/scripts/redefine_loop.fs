\ redefine_loop: each pass defines the word w anew, calls it, makes the alias a for it
\ and calls that, all by name through the text interpreter. n sums 2 * (i mod 7).
\ The marker, made after main, drops the previous pass's w and a: the dictionary stays
\ small, as the interpreter's own dictionary does when an entry is replaced.
warnings off
variable cnt
variable k
: main ( -- )
  0 cnt !
  1000000 0 do
    i k !
    s" reset marker reset : w k @ 7 mod ; w cnt +! ' w alias a a cnt +!" evaluate
  loop
  cnt @ 1000000 /mod . . cr ;
marker reset
main bye
