# Writes the benchmark inputs: a CSV file of ROWS rows and 8 columns (an
# ISO 8601 time, three ints, two floats, two strings, some of them quoted)
# with one header line, and a file of ROWS JSON lines holding the same
# rows as objects.
#   python3 gen.py DIR [ROWS]
import json
import random
import sys

out = sys.argv[1]
rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
rnd = random.Random(42)
words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
t0 = 1704067200  # 2024-01-01T00:00:00Z
with open(f"{out}/data.csv", "w") as c, open(f"{out}/data.jsonl", "w") as j:
    c.write("time,id,count,code,price,ratio,name,note\n")
    for i in range(rows):
        s = t0 + i * 60
        d, r = divmod(s, 86400)
        # civil date of day d (days since 1970-01-01)
        z = d + 719468
        era = z // 146097
        doe = z - era * 146097
        yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
        y = yoe + era * 400
        doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
        mp = (5 * doy + 2) // 153
        day = doy - (153 * mp + 2) // 5 + 1
        mon = mp + 3 if mp < 10 else mp - 9
        y += mon <= 2
        t = "%04d-%02d-%02dT%02d:%02d:%02dZ" % (y, mon, day, r // 3600, r // 60 % 60, r % 60)
        count = rnd.randint(-1000000, 1000000)
        code = rnd.randint(0, 99999)
        price = round(rnd.uniform(0, 10000), 2)
        ratio = rnd.random()
        name = words[i % 8] + str(i % 1000)
        note = '"a, b"' if i % 10 == 0 else words[(i * 7) % 8]
        c.write(f"{t},{i},{count},{code},{price},{ratio!r},{name},{note}\n")
        j.write(json.dumps({"time": t, "id": i, "count": count, "code": code, "price": price,
                            "ratio": ratio, "name": name, "note": note.strip('"')}) + "\n")
