-- Sum of the multiples of 3 or 5 below 10,000,000: an or of two
-- comparisons of a remainder in the condition of an if.
local s = 0
for i = 0, 9999999 do
  if i % 3 == 0 or i % 5 == 0 then s = s + i end
end
print(s)
