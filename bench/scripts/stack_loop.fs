\ stack_loop: the count kept on the data stack in a begin/until loop.
18000011 constant limit
: main  0 begin 1+ dup limit < 0= until  1000000 /mod . . cr ;
main bye
