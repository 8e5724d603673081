-- A 250x250 matrix product over flat Array<float>s with computed indices.
local n = 250
local a, b, c = {}, {}, {}
for i = 0, n * n - 1 do
  a[i] = (i % 7) * 0.5
  b[i] = (i % 5) * 0.25
  c[i] = 0.0
end
for i = 0, n - 1 do
  for j = 0, n - 1 do
    local s = 0.0
    for k = 0, n - 1 do
      s = s + a[i * n + k] * b[k * n + j]
    end
    c[i * n + j] = s
  end
end
local t = 0.0
for i = 0, n * n - 1 do t = t + c[i] end
print(t)
