-- table: a 12 by 12 multiplication table, each product right-aligned in four columns,
-- printed 2000 times, one flushed line per row.
local function cell(n)
  if n < 10 then io.write(" ") end
  if n < 100 then io.write(" ") end
  io.write(n, " ")
end

for _ = 1, 2000 do
  for r = 1, 12 do
    for c = 1, 12 do
      cell(r * c)
    end
    io.write("\n")
    io.stdout:flush()
  end
end
