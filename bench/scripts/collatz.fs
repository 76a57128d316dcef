\ collatz: the longest Collatz chain for a start below N = 100000, its start and length.
: steps ( n -- c )
  0 swap begin
    dup 2 mod if 3 * 1+ else 2/ then
    swap 1+ swap
    dup 1 > while
  repeat drop ;
variable best  variable start
: main  0 best ! 0 start !
  100000 0 do
    i 1+ steps dup best @ > if best ! i 1+ start ! else drop then
  loop
  start @ . best @ . cr ;
main bye
