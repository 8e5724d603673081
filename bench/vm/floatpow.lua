-- Powers of floats: 1,000,000 square roots taken with ^, summed.
local s = 0.0
for i = 0, 999999 do
  s = s + i ^ 0.5
end
print(math.floor(s + 0.5))
