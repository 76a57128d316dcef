-- gcd: how many k from 1 to 3000000 are coprime to 360, by Euclid's algorithm.
local function gcd(a, b)
  repeat
    a, b = b, a % b
  until b == 0
  return a
end

local s = 0
for i = 0, 3000000 - 1 do
  if gcd(i + 1, 360) == 1 then s = s + 1 end
end
io.write(string.format("%d \n", s))
