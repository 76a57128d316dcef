-- fib: doubly recursive Fibonacci; prints fib(30) = 832040.
local function fib(n)
  if n > 1 then
    return fib(n - 1) + fib(n - 2)
  end
  return n
end

io.write(string.format("%d \n", fib(30)))
