-- String building: a formatted string per iteration, joins with .., and a
-- string grown piece by piece then dropped.
local total = 0
for i = 0, 1000000 - 1 do
  local s = "key-" .. i .. "-" .. "end"
  total = total + #s
end
for j = 0, 20000 - 1 do
  local line = ""
  for k = 0, 50 - 1 do
    line = line .. "ab"
  end
  total = total + #line
end
print(total)
