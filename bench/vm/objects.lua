-- Object allocation and field access: a new table per iteration, its fields
-- read, and one long-lived table whose fields are updated.
local acc = {x = 0, y = 0}
for i = 0, 3000000 - 1 do
  local p = {x = i, y = i + 1}
  acc.x = acc.x + p.x
  acc.y = acc.y + p.y - p.x
end
print(acc.x + acc.y)
