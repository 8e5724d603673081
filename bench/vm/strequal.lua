-- String equality: 400,000 Strings read from a table of literals, each
-- compared with up to three literals.
local names = {"alpha", "beta", "gamma", "delta", "epsilon"}
local count = 0
for r = 0, 399999 do
  local n = names[r % 5 + 1]
  if n == "gamma" then count = count + 3 elseif n == "beta" then count = count + 1 elseif n ~= "alpha" then count = count + 2 end
end
print(count)
