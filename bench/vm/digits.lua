-- Digits scanned out of a string of 11,670 characters 30 times: each
-- byte compared with '0' and '9' in an and and the numbers summed.
local parts = {}
for i = 0, 2999 do parts[#parts + 1] = tostring(i * 37 % 1000) .. "," end
local text = table.concat(parts)
local total = 0
for r = 0, 29 do
  local n = 0
  for i = 1, #text do
    local c = string.byte(text, i)
    if c >= 48 and c <= 57 then n = n * 10 + (c - 48)
    else total = total + n; n = 0 end
  end
end
print(total)
