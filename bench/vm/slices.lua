-- Substrings: every three-character slice of a 70-character string, 20,000
-- times, compared with a literal.
local text = "the quick brown fox jumps over the lazy dog and keeps running far away"
local hits = 0
for r = 0, 19999 do
  for i = 1, #text - 2 do
    if string.sub(text, i, i + 2) == "the" then hits = hits + 1 end
  end
end
print(hits)
