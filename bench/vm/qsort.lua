-- Quicksort of 300,000 ints in an Array, three times over new data.
local floor = math.floor
local function qs(a, lo, hi)
  if lo >= hi then return end
  local p = a[floor((lo + hi) / 2)]
  local i, j = lo, hi
  while i <= j do
    while a[i] < p do i = i + 1 end
    while a[j] > p do j = j - 1 end
    if i <= j then
      a[i], a[j] = a[j], a[i]
      i = i + 1
      j = j - 1
    end
  end
  qs(a, lo, j)
  qs(a, i, hi)
end
local n = 300000
local a = {}
local seed = 42
for r = 1, 3 do
  for i = 0, n - 1 do
    -- (seed * 1103515245, in two products that a double holds exactly)
    seed = (seed * 20077 + seed * 16838 % 32768 * 65536 + 12345) % 2147483648
    a[i] = seed % 1000000
  end
  qs(a, 0, n - 1)
end
print(a[0] .. " " .. a[floor(n / 2)] .. " " .. a[n - 1])
