-- Insertion sort of objects by a field: 30 times, 2,000 objects made and
-- the first 300 of them sorted in their table by key, each object moved up
-- a slot (663,479 moves).
local total = 0
for rep = 0, 29 do
  local items = {}
  local seed = rep + 1
  for i = 0, 1999 do
    -- (seed * 1103515245, in two products that a double holds exactly)
    seed = (seed * 20077 + seed * 16838 % 32768 * 65536 + 12345) % 2147483648
    items[#items + 1] = {key = seed % 100000, name = "n"}
  end
  for i = 2, 300 do
    local cur = items[i]
    local j = i - 1
    while j >= 1 and items[j].key > cur.key do
      items[j + 1] = items[j]
      j = j - 1
    end
    items[j + 1] = cur
  end
  total = total + items[1].key + items[300].key
end
print(total)
