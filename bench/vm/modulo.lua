-- A counted loop whose accumulator adds a remainder: arithmetic with a
-- constant operand on every iteration.
local s = 0
for i = 0, 30000000 - 1 do
  s = s + i % 7
end
print(s)
