-- A table walked: 100 walks of its 10,000 entries with pairs.
local m = {}
for i = 0, 9999 do m[i] = i * 2 end
local s = 0
for r = 1, 100 do for k, v in pairs(m) do s = s + k + v end end
print(s)
