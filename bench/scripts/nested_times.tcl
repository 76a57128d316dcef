# nested_times: OUTER passes, each calling a procedure that runs INNER passes.
set n 0

proc inner {} {
    global n
    for {set i 0} {$i < 8999} {incr i} {
        incr n
    }
}

proc main {} {
    global n
    for {set i 0} {$i < 3000} {incr i} {
        inner
    }
    puts "[expr {$n / 1000000}] [expr {$n % 1000000}] "
}
main
