-- Binary search: 1,000,000 lookups in a sorted array of 100,000, a
-- function with a while loop on two conditions joined by and.
local floor = math.floor
local function find(a, x)
  local lo, hi = 1, #a
  while lo <= hi and x >= 0 do
    local mid = floor((lo + hi) / 2)
    local v = a[mid]
    if v == x then return mid end
    if v < x then lo = mid + 1 else hi = mid - 1 end
  end
  return -1
end
local a = {}
for i = 0, 99999 do a[#a + 1] = i * 3 end
local found = 0
for j = 0, 999999 do
  if find(a, (j * 7) % 300000) >= 0 then found = found + 1 end
end
print(found)
