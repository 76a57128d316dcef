-- print_numbers: N lines, line i holding i mod 1000000 and a space. Each line is
-- flushed, one write each, as Tolva's "cr" flushes.
local write = io.write
local stdout = io.stdout
for i = 0, 2000000 - 1 do
  write(i % 1000000, " \n")
  stdout:flush()
end
