-- Two fields of a module table read and written by a function called
-- 1,000,000 times.
local M = {hits = nil, total = nil}
local function record(v)
  M.hits = (M.hits or 0) + 1
  M.total = (M.total or 0) + v
end
M.hits = 0; M.total = 0
for i = 0, 999999 do record(i % 13) end
print(M.hits)
print(M.total)
