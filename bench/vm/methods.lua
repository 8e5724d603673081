-- Method calls on one object: each call reads and writes fields of `self`.
local floor = math.floor
local Counter = {}
Counter.__index = Counter
function Counter.new() return setmetatable({total = 0, count = 0}, Counter) end
function Counter:add(v)
  self.total = self.total + v
  self.count = self.count + 1
end
function Counter:mean() return floor(self.total / self.count) end

local c = Counter.new()
local m = 0
for i = 0, 5000000 - 1 do
  c:add(i % 100)
  m = m + c:mean()
end
print(c.total + m)
