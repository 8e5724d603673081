-- Pairwise updates of five bodies' float fields, 100,000 steps, and a
-- method that moves each body.
local Body = {}
Body.__index = Body
function Body:advance(dt)
  self.x = self.x + dt * self.vx
  self.y = self.y + dt * self.vy
end
local bodies = {}
for i = 0, 4 do
  bodies[#bodies + 1] = setmetatable({x = i * 1.0, y = i * 2.0, vx = 0.1 * i, vy = 0.0, m = 1.0 + i}, Body)
end
local n = #bodies
for step = 1, 100000 do
  for i = 1, n do
    local bi = bodies[i]
    for j = i + 1, n do
      local bj = bodies[j]
      local dx = bi.x - bj.x
      local dy = bi.y - bj.y
      local d2 = dx * dx + dy * dy + 0.01
      local mag = 0.001 / d2
      bi.vx = bi.vx - dx * bj.m * mag
      bi.vy = bi.vy - dy * bj.m * mag
      bj.vx = bj.vx + dx * bi.m * mag
      bj.vy = bj.vy + dy * bi.m * mag
    end
  end
  for i = 1, n do bodies[i]:advance(0.01) end
end
local e = 0.0
for i = 1, n do local b = bodies[i]; e = e + b.x + b.y end
print(string.format("%.17g", e))
