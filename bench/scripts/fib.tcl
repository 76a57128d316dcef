# fib: doubly recursive Fibonacci; prints fib(30) = 832040.
proc fib {n} {
    if {$n > 1} {
        return [expr {[fib [expr {$n - 1}]] + [fib [expr {$n - 2}]]}]
    }
    return $n
}
puts "[fib 30] "
