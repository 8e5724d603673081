-- Scanning a string of 54,000 characters 20 times, each word sliced out.
local t = {}
for i = 1, 2000 do t[#t + 1] = "lorem ipsum dolor sit amet " end
local text = table.concat(t)
local total, longest = 0, 0
for r = 1, 20 do
  local start = 1
  for i = 1, #text do
    if string.byte(text, i) == 32 then
      if i > start then
        local w = string.sub(text, start, i - 1)
        total = total + #w
        if #w > longest then longest = #w end
      end
      start = i + 1
    end
  end
end
print(total)
print(longest)
