-- Bubble sort of 3,000 ints in an Array: neighbours read and swapped with
-- computed indices.
local n = 3000
local a = {}
local seed = 12345
for i = 0, n - 1 do
  -- (seed * 1103515245, in two products that a double holds exactly)
  seed = (seed * 20077 + seed * 16838 % 32768 * 65536 + 12345) % 2147483648
  a[i] = seed % 100000
end
for i = 0, n - 1 do
  for j = 0, n - 2 - i do
    local x = a[j]
    local y = a[j + 1]
    if x > y then a[j] = y; a[j + 1] = x end
  end
end
print(a[0]); print(a[n - 1])
