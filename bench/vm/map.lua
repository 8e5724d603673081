-- A table with string keys: 200,000 keys set, then 1,000,000 lookups, half
-- of them missing.
local m = {}
for i = 0, 200000 - 1 do
  m["key" .. i] = i
end
local s = 0
for j = 0, 1000000 - 1 do
  s = s + (m["key" .. (j % 400000)] or 1)
end
print(s)
