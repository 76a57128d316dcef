\ fib: doubly recursive Fibonacci; prints fib(30) = 832040.
: fib ( n -- f )  dup 1 > if 1- dup recurse swap 1- recurse + then ;
30 fib . cr bye
