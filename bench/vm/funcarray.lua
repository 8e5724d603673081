-- Four functions kept in a table, called in turn at one call site,
-- 1,000,000 times.
local floor = math.floor
local ops = {}
ops[#ops + 1] = function(x) return x + 1 end
ops[#ops + 1] = function(x) return x * 3 % 1000003 end
ops[#ops + 1] = function(x) return x + 7 end
ops[#ops + 1] = function(x) return floor(x / 2) + 5 end
local v = 1
for i = 0, 999999 do
  local f = ops[i % 4 + 1]
  v = f(v)
end
print(v)
