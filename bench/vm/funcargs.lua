-- A function value passed to another function and called there, two
-- functions in turn at the same call site: 1,000,000 iterations of two
-- calls each.
local function apply(f, x) return f(x) end
local total = 0
local inc = function(v) return v + 1 end
local dbl = function(v) return v * 2 end
for i = 0, 999999 do total = total + apply(inc, i) + apply(dbl, i % 10) end
print(total)
