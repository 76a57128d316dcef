-- count_loop: a variable counted up to N in a repeat loop.
local limit = 16000007
local n = 0
repeat
  n = n + 1
until not (n < limit)
io.write(string.format("%d %d \n", n // 1000000, n % 1000000))
