-- print_numbers: N lines, line i holding i mod 1000000 and a space.
local write = io.write
for i = 0, 2000000 - 1 do
  write(i % 1000000, " \n")
end
