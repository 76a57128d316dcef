# redefine_loop: each pass defines the command w anew, calls it, makes the alias a for
# it and calls that. n sums 2 * (i mod 7).
proc main {} {
    global i
    set n 0
    for {set i 0} {$i < 1000000} {incr i} {
        proc w {} {expr {$::i % 7}}
        incr n [w]
        interp alias {} a {} w
        incr n [a]
    }
    puts "[expr {$n / 1000000}] [expr {$n % 1000000}] "
}
main
