-- stack_loop: Lua has no data stack; the count lives in a local, as the nearest kin.
local limit = 18000011
local n = 0
repeat
  n = n + 1
until not (n < limit)
io.write(string.format("%d %d \n", n // 1000000, n % 1000000))
