-- Mandelbrot set over a 300 x 300 grid, at most 50 steps a point: float
-- arithmetic in a while loop whose condition is an and of two comparisons.
local n = 300
local count = 0
for y = 0, n - 1 do
  for x = 0, n - 1 do
    local cr = 2.0 * x / n - 1.5
    local ci = 2.0 * y / n - 1.0
    local zr, zi, k = 0.0, 0.0, 0
    while k < 50 and zr * zr + zi * zi < 4.0 do
      local t = zr * zr - zi * zi + cr
      zi = 2.0 * zr * zi + ci
      zr = t
      k = k + 1
    end
    if k == 50 then count = count + 1 end
  end
end
print(count)
