-- orbit: a point on a circle stepped 10,000,000 times by the symplectic Euler method.
local x, y, vx, vy, dt = 1, 0, 0, 1, 0.0001
for _ = 1, 10000000 do
  vx = vx - x * dt
  vy = vy - y * dt
  x = x + vx * dt
  y = y + vy * dt
end
io.write(string.format("%g %g \n", x, y))
