\ ack: Ackermann's function by recursion, ack(2, 3) once and ack(3, 7) twelve times, summed.
: ack ( m n -- r )
  over 0= if nip 1+ exit then
  dup 0= if drop 1- 1 recurse exit then
  over swap 1- recurse swap 1- swap recurse ;
: main  2 3 ack .  0  12 0 do 3 7 ack + loop  . cr ;
main bye
