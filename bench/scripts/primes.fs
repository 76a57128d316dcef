\ primes: how many numbers from 2 to 299999 are prime, by trial division.
: prime? { n -- p }
  1 2 { p d }
  begin
    d d * n <= if  n d mod 0= if 0 to p then  d 1+ to d  then
    d d * n >  p 0=  or
  until p ;
: main  0  299998 0 do i 2 + prime? + loop  . cr ;
main bye
