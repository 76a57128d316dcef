# print_numbers: N lines, line i holding i mod 1000000 and a space. Each line is
# flushed, one write each, as Tolva's "cr" flushes.
proc main {} {
    for {set i 0} {$i < 2000000} {incr i} {
        puts "[expr {$i % 1000000}] "
        flush stdout
    }
}
main
