-- Strings built by appending one character at a time (and a number now
-- and then), 3,000 times 2,000 appends.
local total = 0
for r = 1, 3000 do
  local parts = {}
  for i = 0, 1999 do
    parts[#parts + 1] = "x"
    if i % 100 == 0 then parts[#parts + 1] = tostring(i) end
  end
  total = total + #table.concat(parts)
end
print(total)
