-- Tables grown by appending: 300,000 integers appended to an empty table,
-- then read back and summed, 10 times.
local t = 0
for r = 0, 9 do
  local a = {}
  for i = 0, 299999 do a[#a + 1] = i * 2 end
  local s = 0
  for i = 1, #a do s = s + a[i] end
  t = t + s
end
print(t)
