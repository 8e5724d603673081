-- A line of eight comma-separated words split 40,000 times by string.find
-- and string.sub.
local line = "alpha,beta,gamma,delta,epsilon,zeta,eta,theta"
local count, chars = 0, 0
for rep = 0, 39999 do
  local start = 1
  local i = string.find(line, ",", start, true)
  while i do
    local word = string.sub(line, start, i - 1)
    chars = chars + #word
    count = count + 1
    start = i + 1
    i = string.find(line, ",", start, true)
  end
  chars = chars + #string.sub(line, start)
  count = count + 1
end
print(count)
print(chars)
