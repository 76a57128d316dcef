# stack_loop: Tcl has no data stack; the count lives in a local, as the nearest kin.
proc main {} {
    set limit 18000011
    set n 0
    while 1 {
        incr n
        if {!($n < $limit)} break
    }
    puts "[expr {$n / 1000000}] [expr {$n % 1000000}] "
}
main
