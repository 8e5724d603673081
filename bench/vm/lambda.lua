-- A lambda called directly and through a function, 3,000,000 times each.
local function apply(f, x) return f(x) end
local s = 0
local inc = function(v) return v + 1 end
for i = 0, 2999999 do
  s = s + apply(inc, i) + inc(i)
end
print(s)
