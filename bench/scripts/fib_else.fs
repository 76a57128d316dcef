\ fib_else: doubly recursive Fibonacci written with if and else, fib(30) = 832040.
: fib ( n -- f ) dup 2 < if else 1- dup recurse swap 1- recurse + then ;
30 fib . cr bye
