-- Nested loops over an array of 2,000 objects: every pair's fields read,
-- 4,000,000 inner iterations.
local bodies = {}
for i = 0, 2000 - 1 do
  bodies[#bodies + 1] = {x = i % 37, y = i % 91}
end
local n = #bodies
local s = 0
for i = 1, n do
  local a = bodies[i]
  for j = 1, n do
    local b = bodies[j]
    s = s + a.x * b.y - b.x
  end
end
print(s)
