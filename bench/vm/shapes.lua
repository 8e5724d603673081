-- Areas of 300 shapes of three kinds, each found through its metatable's
-- method: 3,000,000 calls.
local Square = {} Square.__index = Square
function Square:area() return self.side * self.side end
local Circle = {} Circle.__index = Circle
function Circle:area() return 3.14159 * self.r * self.r end
local Rect = {} Rect.__index = Rect
function Rect:area() return self.w * self.h end
local shapes = {}
for i = 0, 299 do
  if i % 3 == 0 then shapes[#shapes + 1] = setmetatable({side = i * 0.5}, Square)
  elseif i % 3 == 1 then shapes[#shapes + 1] = setmetatable({r = i * 0.25}, Circle)
  else shapes[#shapes + 1] = setmetatable({w = i * 0.5, h = 2.0}, Rect) end
end
local total = 0.0
for r = 0, 9999 do
  for i = 1, 300 do total = total + shapes[i]:area() end
end
print(string.format("%d", math.floor(total + 0.5)))
