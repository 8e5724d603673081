-- Fannkuch-redux of 9: permutations of an array flipped in place, with
-- while loops, computed indices and counters.
local n = 9
local perm, perm1, count = {}, {}, {}
for i = 0, n - 1 do perm1[i] = i; count[i] = 0; perm[i] = 0 end
local maxFlips, checksum, permCount, r = 0, 0, 0, n
local done = false
while not done do
  while r ~= 1 do count[r - 1] = r; r = r - 1 end
  for i = 0, n - 1 do perm[i] = perm1[i] end
  local flips = 0
  local k = perm[0]
  while k ~= 0 do
    local i, j = 0, k
    while i < j do
      local t = perm[i]; perm[i] = perm[j]; perm[j] = t
      i = i + 1; j = j - 1
    end
    flips = flips + 1
    k = perm[0]
  end
  if flips > maxFlips then maxFlips = flips end
  if permCount % 2 == 0 then checksum = checksum + flips else checksum = checksum - flips end
  local more = true
  while more do
    if r == n then done = true; more = false
    else
      local p0 = perm1[0]
      for i = 0, r - 1 do perm1[i] = perm1[i + 1] end
      perm1[r] = p0
      count[r] = count[r] - 1
      if count[r] > 0 then more = false else r = r + 1 end
    end
  end
  permCount = permCount + 1
end
print(checksum)
print(maxFlips)
