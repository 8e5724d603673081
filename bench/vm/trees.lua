-- Binary trees of depth 15 made and walked 20 times: allocation and
-- recursion.
local function make(d)
  if d == 0 then return {} end
  return {left = make(d - 1), right = make(d - 1)}
end
local function check(t)
  if t.left == nil then return 1 end
  return 1 + check(t.left) + check(t.right)
end
local total = 0
for i = 1, 20 do total = total + check(make(15)) end
print(total)
