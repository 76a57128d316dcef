# count_loop: a variable counted up to N in a while loop.
proc main {} {
    set limit 16000007
    set n 0
    while 1 {
        incr n
        if {!($n < $limit)} break
    }
    puts "[expr {$n / 1000000}] [expr {$n % 1000000}] "
}
main
