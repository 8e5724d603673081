-- Tables in a table keyed by strings: 600,000 lookups of 200 keys, each
-- updating two fields of the table found.
local m = {}
local keys = {}
for i = 0, 199 do keys[i] = "s" .. i; m["s" .. i] = { n = 0, sum = 0.0 } end
for r = 0, 2999 do
  for i = 0, 199 do
    local st = m[keys[(i * 7 + r) % 200]]
    st.n = st.n + 1
    st.sum = st.sum + 0.5
  end
end
print(m["s7"].n)
