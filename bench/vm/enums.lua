-- Enum tests on objects: 2,000,000 calls of a function that compares a
-- field holding one of three values with two of them.
local RED, GREEN, BLUE = 1, 2, 3
local function weight(p)
  if p.c == RED then return p.v * 3 end
  if p.c == GREEN then return p.v * 2 end
  return p.v
end
local ps = {}
for i = 0, 999 do
  local c = BLUE
  if i % 3 == 0 then c = RED elseif i % 3 == 1 then c = GREEN end
  ps[i] = { c = c, v = i }
end
local s = 0
for r = 1, 2000 do for i = 0, 999 do s = s + weight(ps[i]) end end
print(s)
