-- Summing an array of 1,000 elements 5,000 times.
local a = {}
for i = 0, 999 do a[i] = i % 17 end
local total = 0
for r = 0, 4999 do
  for i = 0, 999 do total = total + a[i] end
end
print(total)
