-- float_series: Leibniz's series for pi, N terms summed in order.
local s = 0.0
local t = 1.0
for i = 0, 9000000 - 1 do
  s = s + t / (2.0 * i + 1.0)
  t = -t
end
io.write(string.format("%g %g \n", s * 4.0, (s * 4.0 - 3.14159265358979) * 1e9))
