# float_series: Leibniz's series for pi, N terms summed in order.
proc main {} {
    set s 0.0
    set t 1.0
    for {set i 0} {$i < 9000000} {incr i} {
        set s [expr {$s + $t / (2.0 * $i + 1.0)}]
        set t [expr {-$t}]
    }
    puts [format "%g %g " [expr {$s * 4.0}] [expr {($s * 4.0 - 3.14159265358979) * 1e9}]]
}
main
