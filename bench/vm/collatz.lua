-- Collatz sequences of every start below 300,000: a while loop with %, / and
-- a branch; the longest sequence.
local best, besti = 0, 0
for i = 1, 299999 do
  local n = i
  local steps = 0
  while n ~= 1 do
    if n % 2 == 0 then n = n / 2 else n = 3 * n + 1 end
    steps = steps + 1
  end
  if steps > best then best = steps; besti = i end
end
print(besti .. " " .. best)
