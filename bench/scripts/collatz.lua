-- collatz: the longest Collatz chain for a start below N = 100000, its start and length.
local function steps(n)
  local c = 0
  repeat
    if n % 2 == 1 then
      n = 3 * n + 1
    else
      n = n / 2
    end
    c = c + 1
  until not (n > 1)
  return c
end

local best, arg = 0, 0
for i = 0, 100000 - 1 do
  local len = steps(i + 1)
  if len > best then
    best = len
    arg = i + 1
  end
end
io.write(string.format("%d %d \n", arg, best))
