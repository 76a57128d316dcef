-- redefine_loop: each pass defines the function w anew, calls it, binds a second name a
-- to it and calls that. n sums 2 * (i mod 7).
local n = 0
for i = 0, 1000000 - 1 do
  local function w()
    return i % 7
  end
  n = n + w()
  local a = w
  n = n + a()
end
io.write(string.format("%d %d \n", n // 1000000, n % 1000000))
