-- Counting into a table: 2,000,000 random keys below 5,000, each count
-- read with or and set again.
local m = {}
local seed = 1
for i = 0, 1999999 do
  -- (seed * 1103515245, in two products that a double holds exactly)
  seed = (seed * 20077 + seed * 16838 % 32768 * 65536 + 12345) % 2147483648
  local k = seed % 5000
  m[k] = (m[k] or 0) + 1
end
local s = 0
for k = 0, 4999 do s = s + (m[k] or 0) * k end
print(s)
