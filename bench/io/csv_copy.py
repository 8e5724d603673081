# Reads data.csv into typed values and writes every row back (csv module).
import csv
from datetime import datetime

rows = 0
with open("data.csv", newline="") as f, open("out.csv", "w", newline="") as o:
    r = csv.reader(f)
    w = csv.writer(o)
    w.writerow(next(r))
    for t, a, b, c, d, e, s1, s2 in r:
        w.writerow((datetime.fromisoformat(t), int(a), int(b), int(c), float(d), float(e), s1, s2))
        rows += 1
print(rows)
