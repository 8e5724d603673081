-- Locals declared in a loop body, 20,000,000 times.
local s = 0
for i = 0, 19999999 do
  local x = i * 2
  local y = x + 1
  s = s + y
end
print(s)
