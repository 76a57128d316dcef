\ nested_times: OUTER passes, each calling a word that runs INNER passes.
variable cnt
: inner  8999 0 do 1 cnt +! loop ;
: main  0 cnt !  3000 0 do inner loop  cnt @ 1000000 /mod . . cr ;
main bye
