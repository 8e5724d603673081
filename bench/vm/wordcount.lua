-- Word counting: 1,000,000 string keys (1,000 distinct words) counted in a
-- table, each count read with or and set again.
local words = {}
for i = 0, 999 do words[#words + 1] = "w" .. (i * 7919 % 1000) end
local m = {}
for r = 0, 999 do
  for i = 0, 999 do
    local w = words[(i * 31 + r) % 1000 + 1]
    m[w] = (m[w] or 0) + 1
  end
end
print(m["w7"])
