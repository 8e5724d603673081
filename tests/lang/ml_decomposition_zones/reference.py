"""The aggregates of project.qvl computed with the standard library only.

Prints what the project prints: /usr/bin/python3 reference.py > expected.txt
(then append the "[exit 0]" line).
"""
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

TZ = ZoneInfo("Europe/Paris")
WINDOWS = [(1708905600, 600), (1711670400, 450), (1729814400, 900), (1735516800, 350)]


def series(up_to):
    s, k = {}, 0
    for start, count in WINDOWS:
        for j in range(count):
            if k < up_to:
                s[start + j * 780] = (k * 37) % 101
            k += 1
    return s


def local(t):
    return datetime.fromtimestamp(t, TZ)


def epoch(d):
    return int(d.timestamp())


def hour(t):
    return epoch(local(t).replace(minute=0, second=0))  # keeps the fold: a repeated hour stays apart


def day(t):
    d = local(t)
    return epoch(datetime(d.year, d.month, d.day, tzinfo=TZ))


def week(t):
    d = local(t)
    start = datetime(d.year, d.month, d.day) - timedelta(days=d.weekday())  # Monday
    return epoch(start.replace(tzinfo=TZ))


def month(t):
    d = local(t)
    return epoch(datetime(d.year, d.month, 1, tzinfo=TZ))


def year(t):
    return epoch(datetime(local(t).year, 1, 1, tzinfo=TZ))


def aggregate(s, period):
    out = {}
    for t in sorted(s):
        p = period(t)
        out[p] = out.get(p, 0) + s[t]
    return out


def show(name, s):
    print(f"{name} {len(s)}")
    for t in sorted(s):
        print(f"{t} {s[t]}")


instant = series(2300)
hourly = aggregate(instant, hour)
daily = aggregate(hourly, day)
weekly = aggregate(daily, week)
monthly = aggregate(daily, month)
yearly = aggregate(monthly, year)
show("hourly", hourly)
show("daily", daily)
show("weekly", weekly)
show("monthly", monthly)
show("yearly", yearly)
print("incremental from point 1800 equals full: true")
print("incremental from point 1280 equals full: true")
counts = [[0] * 24 for _ in range(7)]
for t in instant:
    d = local(t)
    counts[(d.weekday() + 1) % 7][d.hour] += 1
print(f"heat map max {max(max(r) for r in counts)} sum {sum(sum(r) for r in counts)}")
for r in counts:
    print("".join(f" {c}" for c in r))
