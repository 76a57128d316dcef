-- nested_times: OUTER passes, each calling a function that runs INNER passes.
local n = 0

local function inner()
  for _ = 1, 8999 do
    n = n + 1
  end
end

for _ = 1, 3000 do
  inner()
end
io.write(string.format("%d %d \n", n // 1000000, n % 1000000))
