\ count_loop: a variable counted up to N in a begin/until loop.
\ Forth names ignore case, so the count is "cnt" and the bound "limit".
16000007 constant limit
variable cnt
: main  0 cnt !  begin 1 cnt +!  cnt @ limit < 0= until  cnt @ 1000000 /mod . . cr ;
main bye
