-- Tables in a table: 100 tables kept in a table, 500,000 random counts
-- read with or and set again in the inner tables.
local floor = math.floor
local m = {}
for i = 0, 99 do m[i] = {} end
local seed = 9
for i = 0, 499999 do
  -- (seed * 1103515245, in two products that a double holds exactly)
  seed = (seed * 20077 + seed * 16838 % 32768 * 65536 + 12345) % 2147483648
  local inner = m[seed % 100]
  local k = floor(seed / 100) % 50
  inner[k] = (inner[k] or 0) + 1
end
local s = 0
for i = 0, 99 do
  local c = 0
  for _ in pairs(m[i]) do c = c + 1 end
  s = s + c
end
print(s)
