-- primes: how many numbers from 2 to 299999 are prime, by trial division.
local function isprime(n)
  local p, d = 1, 2
  repeat
    if d * d <= n then
      if n % d == 0 then p = 0 end
      d = d + 1
    end
  until d * d > n or p == 0
  return p
end

local count = 0
for i = 0, 299998 - 1 do
  count = count + isprime(i + 2)
end
io.write(string.format("%d \n", count))
