-- Bool tests: 3,000,000 booleans read from a table, tested with and and
-- not in conditions.
local flags = {}
for i = 0, 99 do flags[i] = (i % 3 == 0) end
local c = 0
for r = 1, 30000 do
  local any = false
  for i = 0, 99 do
    local f = flags[i]
    if f and not any then any = true; c = c + 1 end
    if not f then c = c + 2 end
  end
end
print(c)
