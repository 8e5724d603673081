# A dict with string keys: 200,000 keys set, then 1,000,000 lookups, half of
# them missing.
m = {}
for i in range(200000):
    m[f"key{i}"] = i
s = 0
for j in range(1000000):
    s = s + m.get(f"key{j % 400000}", 1)
print(s)
