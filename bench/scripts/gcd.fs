\ gcd: how many k from 1 to 3000000 are coprime to 360, by Euclid's algorithm.
: gcd ( a b -- g ) begin swap over mod dup 0= until drop ;
: main  0  3000000 0 do i 1+ 360 gcd 1 = if 1+ then loop  . cr ;
main bye
