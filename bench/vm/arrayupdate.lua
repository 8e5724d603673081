-- Array updates with a computed value: a[i] = a[i] + (i + r) % 3 over 1,000
-- elements, 3,000 times.
local a = {}
for i = 0, 999 do a[i] = 0 end
for r = 0, 2999 do
  for i = 0, 999 do
    a[i] = a[i] + (i + r) % 3
  end
end
local s = 0
for i = 0, 999 do s = s + a[i] end
print(s)
