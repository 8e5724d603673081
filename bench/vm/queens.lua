-- The queens of a 10 x 10 board placed in every way, three times: a
-- recursive function of five parameters (three tables of booleans and two
-- numbers), 106,617 calls, each reading and writing the tables.
local function solve(row, n, cols, d1, d2)
  if row == n then return 1 end
  local count = 0
  for c = 0, n - 1 do
    if not cols[c + 1] and not d1[row + c + 1] and not d2[row - c + n] then
      cols[c + 1] = true; d1[row + c + 1] = true; d2[row - c + n] = true
      count = count + solve(row + 1, n, cols, d1, d2)
      cols[c + 1] = false; d1[row + c + 1] = false; d2[row - c + n] = false
    end
  end
  return count
end
local n = 10
local cols, d1, d2 = {}, {}, {}
for i = 1, n do cols[i] = false end
for i = 1, 2 * n do d1[i] = false; d2[i] = false end
local total = 0
for r = 1, 3 do total = total + solve(0, n, cols, d1, d2) end
print(total)
