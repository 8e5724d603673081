-- Spectral norm of a 300 x 300 matrix (10 power steps): a function of two
-- ints computing a float, called in nested loops over arrays.
local function A(i, j)
  local ij = i + j
  return 1.0 / (ij * (ij + 1) / 2 + i + 1)
end
local function Av(n, x, y)
  for i = 0, n - 1 do
    local s = 0.0
    for j = 0, n - 1 do s = s + A(i, j) * x[j] end
    y[i] = s
  end
end
local function Atv(n, x, y)
  for i = 0, n - 1 do
    local s = 0.0
    for j = 0, n - 1 do s = s + A(j, i) * x[j] end
    y[i] = s
  end
end
local function AtAv(n, x, y, t) Av(n, x, t); Atv(n, t, y) end
local n = 300
local u, v, t = {}, {}, {}
for i = 0, n - 1 do u[i] = 1.0 end
for i = 1, 10 do AtAv(n, u, v, t); AtAv(n, v, u, t) end
local vBv, vv = 0.0, 0.0
for i = 0, n - 1 do
  local ui, vi = u[i], v[i]
  vBv = vBv + ui * vi; vv = vv + vi * vi
end
print(math.floor(vBv / vv * 1000000000.0 + 0.5))
