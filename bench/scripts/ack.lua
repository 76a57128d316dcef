-- ack: Ackermann's function by recursion, ack(2, 3) once and ack(3, 7) twelve times, summed.
local function ack(m, n)
  if m == 0 then
    return n + 1
  elseif n == 0 then
    return ack(m - 1, 1)
  else
    return ack(m - 1, ack(m, n - 1))
  end
end

local s = 0
for _ = 1, 12 do s = s + ack(3, 7) end
io.write(string.format("%d %d \n", ack(2, 3), s))
