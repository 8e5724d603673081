-- Object values set again under the keys of a table: 100 tables, put
-- 1,000,000 times under 1,000 integer keys, then read back.
local m = {}
local ps = {}
for i = 0, 99 do ps[i] = { x = i } end
for i = 0, 999999 do
  m[i % 1000] = ps[i % 100]
end
local s = 0
for i = 0, 999 do s = s + m[i].x end
print(s)
