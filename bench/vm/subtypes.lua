-- Two kinds of shapes taking turns at one call of a method found through
-- the metatable, with a kind test on each (300,000 calls), then tables of
-- a String-keyed table found by key and updated (200,000 lookups).
local Circle = {}; Circle.__index = Circle
function Circle:area() return 3.14159 * self.r * self.r end
local Rect = {}; Rect.__index = Rect
function Rect:area() return self.w * self.h end
local shapes = {}
for i = 0, 999 do
  if i % 3 == 0 then shapes[#shapes + 1] = setmetatable({r = i * 0.01}, Circle)
  else shapes[#shapes + 1] = setmetatable({w = i * 0.5, h = 2.0}, Rect) end
end
local circles, total = 0, 0.0
for r = 0, 299 do
  for i = 1, 1000 do
    local s = shapes[i]
    if getmetatable(s) == Circle then circles = circles + 1; total = total + s.r end
    total = total + s:area()
  end
end
local reg = {}
for i = 0, 499 do reg["k" .. i] = {name = "k" .. i, qty = 0} end
local keys = {}
for i = 0, 499 do keys[#keys + 1] = "k" .. (i * 7 % 500) end
for r = 0, 399 do
  for i = 1, 500 do
    local it = reg[keys[i]]
    it.qty = it.qty + 1
  end
end
print(circles .. " " .. math.floor(total + 0.5) .. " " .. reg["k3"].qty)
