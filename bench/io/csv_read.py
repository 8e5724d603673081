# Reads data.csv into typed values, row by row (csv module).
import csv
from datetime import datetime

rows = 0
total = 0
with open("data.csv", newline="") as f:
    r = csv.reader(f)
    next(r)
    for t, a, b, c, d, e, s1, s2 in r:
        row = (datetime.fromisoformat(t), int(a), int(b), int(c), float(d), float(e), s1, s2)
        rows += 1
        total += row[1]
print(rows, total)
