-- fib_else: doubly recursive Fibonacci written with if and else, fib(30) = 832040.
local function fib(n)
  if n < 2 then
    return n
  else
    return fib(n - 1) + fib(n - 2)
  end
end

io.write(string.format("%d \n", fib(30)))
