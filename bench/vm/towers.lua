-- Towers of Hanoi of 16 disks, ten times: disks linked through a field and
-- kept in a table of piles, moved by methods that store tables into fields
-- and cells: 655,350 moves.
local T = {}
T.__index = T
function T:push(d, pile)
  local top = self.piles[pile + 1]
  if top and d.size >= top.size then error("bad") end
  d.next = top
  self.piles[pile + 1] = d
end
function T:pop(pile)
  local top = self.piles[pile + 1]
  self.piles[pile + 1] = top.next
  top.next = nil
  return top
end
function T:move(from, to) self:push(self:pop(from), to); self.moves = self.moves + 1 end
function T:moveDisks(disks, from, to)
  if disks == 1 then self:move(from, to)
  else
    local other = 3 - from - to
    self:moveDisks(disks - 1, from, other)
    self:move(from, to)
    self:moveDisks(disks - 1, other, to)
  end
end
local total = 0
for r = 1, 10 do
  local t = setmetatable({piles = {}, moves = 0}, T)
  for i = 15, 0, -1 do t:push({size = i, next = nil}, 0) end
  t:moveDisks(16, 0, 1)
  total = total + t.moves
end
print(total)
