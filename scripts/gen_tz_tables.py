#!/usr/bin/env python3
"""Generates lib/core/tz_tables.cpp, the compiled-in time-zone tables.

Usage: scripts/gen_tz_tables.py [--zoneinfo DIR] [--core lib/core/core.qvl] [--out lib/core/tz_tables.cpp]

Run once by hand when the zone data is refreshed, and commit the output; the
build never runs it. Input is the system's compiled zone data (TZif files,
tzdata.zi, zone.tab, zone1970.tab under /usr/share/zoneinfo).

Zones are numbered in the order of core's TimeZone enum (the ordinals are
frozen: stored Dates keep them). Each name is resolved to the zone whose
data it uses:
  * link names follow tzdata.zi's "L target name" lines;
  * some distributions build their data with the "backzone" extras, which
    keep separate pre-1970 histories for zones that the main database folds
    into a representative zone. Such a zone (present in zone.tab but not in
    zone1970.tab) is resolved to the zone1970.tab zone it is folded into:
    one of the zones listed for the same country whose transitions since
    1970 are identical. Zones of no country (UTC, CET, EST5EDT, ...) keep
    their own data.

Per zone, the transitions (UTC instant, total UTC offset) are split at the
cut-off instant CUTOFF:
  * full range: an opening entry at -(2^35 - 1) with the zone's earliest
    offset, then every transition at or before the cut-off;
  * recent range: every transition after the cut-off, those listed in the
    TZif data followed by those that the zone's TZ rule string (the TZif
    footer) gives, year by year, up to LAST_YEAR. Zones without any
    transition after the cut-off get no recent range.
Identical full ranges are shared. Recent ranges with the same instants and
offsets that differ by a constant are shared too: the first zone (by
ordinal) of such a group stores its own offsets and a base of 0, the others
a base equal to the constant difference.

The first day of the week is a per-zone custom: Saturday and Friday for the
zones listed below, Sunday for the zones of the countries in
SUNDAY_COUNTRIES, Monday for every other zone.
"""

import argparse
import calendar
import os
import re
import struct
import sys

CUTOFF = 1680032534          # the instant that separates full and recent entries
OPENING = -(2 ** 35 - 1)     # instant of every zone's opening entry
LAST_YEAR = 2437             # rule-generated transitions stop after this year
ZONE_COUNT = 562
UTC_ORDINAL = 177

SATURDAY_ZONES = {
    "Egypt", "Africa/Djibouti", "Libya", "Asia/Muscat", "Asia/Bahrain", "Asia/Kuwait", "Iran",
    "Africa/Algiers", "Africa/Cairo", "Africa/Khartoum", "Africa/Tripoli", "Asia/Amman", "Asia/Baghdad",
    "Asia/Damascus", "Asia/Dubai", "Asia/Kabul", "Asia/Qatar", "Asia/Tehran",
}
FRIDAY_ZONES = {"Indian/Maldives"}
SUNDAY_COUNTRIES = set(
    "AG AS BD BR BS BT BW BZ CA CO DM DO ET GB GT GU HK HN ID IL IN JM JP KE KH KR LA MH MM MO MT MX MZ NI "
    "NP PA PE PH PK PR PT PY SA SG SV TH TT TW UM US VE VI WS YE ZA ZW".split())



def fail(msg):
    sys.stderr.write("gen_tz_tables: " + msg + "\n")
    sys.exit(1)


# ---- inputs ----

def read_enum(path):
    names = []
    inside = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("enum TimeZone"):
                inside = True
                continue
            if not inside:
                continue
            m = re.match(r'\s*(\w+)\("([^"]+)"\);', line)
            if m:
                names.append(m.group(2))
            elif line.startswith("}"):
                break
    if len(names) != ZONE_COUNT:
        fail("expected %d TimeZone values, found %d" % (ZONE_COUNT, len(names)))
    if names[UTC_ORDINAL] != "UTC":
        fail("ordinal %d is not UTC" % UTC_ORDINAL)
    return names


def read_zi(path):
    zones, links = set(), {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "Z":
                zones.add(parts[1])
            elif parts[0] == "L":
                links[parts[2]] = parts[1]
    return zones, links


def read_tab(path, multi):
    """zone -> country code (zone.tab) or zone -> list of codes (zone1970.tab), in file order."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            cols = line.rstrip("\n").split("\t")
            out[cols[2]] = cols[0].split(",") if multi else cols[0]
    return out


def read_tzif(path):
    """(transitions [(instant, utoff)], earliest utoff, footer) from the 64-bit part of a TZif file."""
    with open(path, "rb") as f:
        b = f.read()
    if b[:4] != b"TZif" or b[4] < ord("2"):
        fail("%s: not a TZif file of version 2 or later" % path)

    def counts(at):
        return struct.unpack(">6l", b[at + 20:at + 44])

    isut, isstd, leap, timecnt, typecnt, charcnt = counts(0)
    at = 44 + timecnt * 5 + typecnt * 6 + charcnt + leap * 8 + isstd + isut
    isut, isstd, leap, timecnt, typecnt, charcnt = counts(at)
    p = at + 44
    times = struct.unpack(">%dq" % timecnt, b[p:p + 8 * timecnt])
    p += 8 * timecnt
    index = b[p:p + timecnt]
    p += timecnt
    utoffs = []
    for _ in range(typecnt):
        utoff, _isdst, _abbr = struct.unpack(">lBB", b[p:p + 6])
        utoffs.append(utoff)
        p += 6
    p += charcnt + leap * 12 + isstd + isut
    footer = b[p:].strip(b"\n").decode("ascii")
    transitions = []
    for k in range(timecnt):
        t, o = times[k], utoffs[index[k]]
        # Files written in the "fat" form repeat the offset in force at the
        # ends of the 32-bit range; those are not transitions of the zone.
        if t in (-2 ** 31, 2 ** 31 - 1) and o == (transitions[-1][1] if transitions else utoffs[0]):
            continue
        transitions.append((t, o))
    return transitions, utoffs[0], footer


# ---- TZ rule strings ----

def parse_rule(tz):
    """(std utoff, dst utoff or None, start rule, end rule) of a POSIX TZ string with extensions."""
    pos = 0

    def name():
        nonlocal pos
        if tz[pos] == "<":
            end = tz.index(">", pos)
            pos = end + 1
        else:
            start = pos
            while pos < len(tz) and tz[pos].isalpha():
                pos += 1
            if pos - start < 3:
                fail("bad zone name in %r" % tz)

    def hms():
        nonlocal pos
        sign = 1
        if pos < len(tz) and tz[pos] in "+-":
            sign = -1 if tz[pos] == "-" else 1
            pos += 1
        m = re.match(r"(\d+)(?::(\d+))?(?::(\d+))?", tz[pos:])
        if not m:
            fail("bad time in %r" % tz)
        pos += m.end()
        return sign * (int(m.group(1)) * 3600 + int(m.group(2) or 0) * 60 + int(m.group(3) or 0))

    def date_rule():
        nonlocal pos
        m = re.match(r"M(\d+)\.(\d+)\.(\d+)|J(\d+)|(\d+)", tz[pos:])
        if not m:
            fail("bad rule date in %r" % tz)
        pos += m.end()
        if m.group(1):
            rule = ("M", int(m.group(1)), int(m.group(2)), int(m.group(3)))
        elif m.group(4):
            rule = ("J", int(m.group(4)))
        else:
            rule = ("N", int(m.group(5)))
        at = 7200
        if pos < len(tz) and tz[pos] == "/":
            pos += 1
            at = hms()
        return rule, at

    name()
    std = -hms()
    if pos == len(tz):
        return std, None, None, None
    name()
    dst = std + 3600
    if pos < len(tz) and tz[pos] != ",":
        dst = -hms()
    if pos == len(tz) or tz[pos] != ",":
        fail("daylight time without rules in %r" % tz)
    pos += 1
    start = date_rule()
    if tz[pos] != ",":
        fail("bad rules in %r" % tz)
    pos += 1
    end = date_rule()
    if pos != len(tz):
        fail("trailing text in %r" % tz)
    return std, dst, start, end


def rule_day(rule, year):
    """Days since 1970-01-01 of the day a rule names in a year."""
    jan1 = (calendar.timegm((year, 1, 1, 0, 0, 0)) // 86400)
    kind = rule[0]
    if kind == "J":
        n = rule[1]  # 1..365, February 29 never counted
        day = n - 1
        if calendar.isleap(year) and n >= 60:
            day += 1
        return jan1 + day
    if kind == "N":
        return jan1 + rule[1]
    _, month, week, wday = rule
    first = calendar.timegm((year, month, 1, 0, 0, 0)) // 86400
    first_wday = (first + 4) % 7  # 1970-01-01 was a Thursday
    day = first + (wday - first_wday) % 7 + (week - 1) * 7
    length = calendar.monthrange(year, month)[1]
    while day >= first + length:
        day -= 7
    return day


def rule_transitions(footer, from_year):
    std, dst, start, end = parse_rule(footer)
    if dst is None:
        return []
    out = []
    for year in range(from_year, LAST_YEAR + 1):
        on = rule_day(start[0], year) * 86400 + start[1] - std
        off = rule_day(end[0], year) * 86400 + end[1] - dst
        out.extend(sorted([(on, dst), (off, std)]))
    return out


# ---- resolution of names to zone data ----

class Zones:
    def __init__(self, zoneinfo):
        self.dir = zoneinfo
        self.zi_zones, self.links = read_zi(os.path.join(zoneinfo, "tzdata.zi"))
        self.country = read_tab(os.path.join(zoneinfo, "zone.tab"), False)
        self.z1970 = read_tab(os.path.join(zoneinfo, "zone1970.tab"), True)
        self.cache = {}

    def data(self, zone):
        if zone not in self.cache:
            self.cache[zone] = read_tzif(os.path.join(self.dir, zone))
        return self.cache[zone]

    def since_1970(self, zone):
        transitions, earliest, footer = self.data(zone)
        before = [o for t, o in transitions if t < 0]
        at_1970 = before[-1] if before else earliest
        later = tuple((t, o) for t, o in transitions if t >= 0)
        return at_1970, later, footer

    def resolve(self, name):
        zone = self.links.get(name, name)
        if zone.startswith("Etc/") or zone in self.z1970 or zone not in self.zi_zones:
            return zone
        if zone not in self.country:
            return zone
        cc = self.country[zone]
        candidates = [z for z, codes in self.z1970.items() if cc in codes]
        own = self.since_1970(zone)
        for c in candidates:
            if self.since_1970(c) == own:
                return c
        sys.stderr.write("gen_tz_tables: note: %s keeps its own data\n" % zone)
        return zone

    def country_of(self, name):
        return self.country.get(self.links.get(name, name))


# ---- tables ----

def zone_ranges(zones, zone):
    transitions, earliest, footer = zones.data(zone)
    full = [(OPENING, earliest)] + [(t, o) for t, o in transitions if t <= CUTOFF]
    recent = [(t, o) for t, o in transitions if t > CUTOFF]
    last = transitions[-1][0] if transitions else CUTOFF
    from_year = max(1970, min(2437, _year_of(last) - 1))
    previous = transitions[-1][1] if transitions else earliest
    for t, o in rule_transitions(footer, from_year):
        if t <= last or t <= CUTOFF:
            continue
        if o == previous:
            continue
        recent.append((t, o))
        previous = o
    return full, recent


def _year_of(instant):
    days = instant // 86400
    # civil year of a day number (1970-01-01 = 0)
    z = days + 719468
    era = z // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    month = mp + 3 if mp < 10 else mp - 9
    return yoe + era * 400 + (1 if month <= 2 else 0)


def build(names, zones):
    first_day = []
    full_ranges, full_index = [], {}
    recent_ranges, recent_index = [], {}
    zone_full, zone_recent, zone_base = [], [], []
    for name in names:
        if name in SATURDAY_ZONES:
            first_day.append(6)
        elif name in FRIDAY_ZONES:
            first_day.append(5)
        elif zones.country_of(name) in SUNDAY_COUNTRIES:
            first_day.append(0)
        else:
            first_day.append(1)
        zone = zones.resolve(name)
        full, recent = zone_ranges(zones, zone)
        key = tuple(full)
        if key not in full_index:
            full_index[key] = len(full_ranges)
            full_ranges.append(full)
        zone_full.append(full_index[key])
        if not recent:
            zone_recent.append(None)
            zone_base.append(0)
            continue
        key = (tuple(t for t, _ in recent), tuple(o - recent[0][1] for _, o in recent))
        if key not in recent_index:
            recent_index[key] = len(recent_ranges)
            recent_ranges.append(recent)
        r = recent_index[key]
        zone_recent.append(r)
        zone_base.append(recent[0][1] - recent_ranges[r][0][1])

    offsets = sorted({o for rng in full_ranges + recent_ranges for _, o in rng})
    offset_id = {o: i for i, o in enumerate(offsets)}

    def lay_out(ranges):
        starts, instants, ids = [], [], []
        for rng in ranges:
            starts.append(len(instants))
            for t, o in rng:
                instants.append(t)
                ids.append(offset_id[o])
        return starts, instants, ids

    full_starts, full_instants, full_ids = lay_out(full_ranges)
    recent_starts, recent_instants, recent_ids = lay_out(recent_ranges)
    tables = {
        "first_day": first_day,
        "offsets": offsets,
        "full_first": [full_starts[r] for r in zone_full],
        "full_count": [len(full_ranges[r]) for r in zone_full],
        "full_instants": full_instants,
        "full_ids": full_ids,
        "recent_first": [0xFFFFFFFF if r is None else recent_starts[r] for r in zone_recent],
        "recent_count": [0 if r is None else len(recent_ranges[r]) for r in zone_recent],
        "recent_base": zone_base,
        "recent_instants": recent_instants,
        "recent_ids": recent_ids,
        "full_range_count": len(full_ranges),
        "recent_range_count": len(recent_ranges),
    }
    check(tables)
    return tables


def check(t):
    if max(t["full_count"]) > 0xFFFF or (t["recent_count"] and max(t["recent_count"]) > 0xFFFF):
        fail("a range does not fit a 16-bit count")
    if len(t["offsets"]) > 0xFFFF:
        fail("too many distinct offsets")
    u = UTC_ORDINAL
    if t["full_count"][u] != 1 or t["offsets"][t["full_ids"][t["full_first"][u]]] != 0:
        fail("UTC must have a single entry of offset 0")
    if t["recent_first"][u] != 0xFFFFFFFF:
        fail("UTC must not have a recent range")
    for z in range(ZONE_COUNT):
        a = t["full_first"][z]
        xs = t["full_instants"][a:a + t["full_count"][z]]
        if xs[0] != OPENING or any(xs[i] >= xs[i + 1] for i in range(len(xs) - 1)):
            fail("full range of zone %d is not ascending from the opening entry" % z)
        if t["recent_first"][z] != 0xFFFFFFFF:
            a = t["recent_first"][z]
            xs = t["recent_instants"][a:a + t["recent_count"][z]]
            if xs[0] <= CUTOFF or any(xs[i] >= xs[i + 1] for i in range(len(xs) - 1)):
                fail("recent range of zone %d is not ascending after the cut-off" % z)


# ---- output ----

def emit_array(out, ctype, name, values, per_line):
    out.append("const %s %s[%d] = {\n" % (ctype, name, len(values)))
    for i in range(0, len(values), per_line):
        chunk = values[i:i + per_line]
        out.append("    " + ", ".join(_lit(ctype, v) for v in chunk) + ",\n")
    out.append("};\n\n")


def _lit(ctype, v):
    if ctype == "int64_t":
        return "INT64_C(%d)" % v if v < -2 ** 31 or v >= 2 ** 31 else str(v)
    if ctype == "uint32_t" and v == 0xFFFFFFFF:
        return "0xFFFFFFFFu"
    return str(v)


def write(path, t, zoneinfo):
    version = "unknown"
    try:
        with open(os.path.join(zoneinfo, "tzdata.zi"), encoding="utf-8") as f:
            first = f.readline()
            if first.startswith("# version"):
                version = first.split()[2]
    except OSError:
        pass
    out = [
        "// Generated by scripts/gen_tz_tables.py from zone data release %s. Do not edit.\n" % version,
        "// %d zones, %d offsets, %d full ranges (%d entries), %d recent ranges (%d entries).\n" % (
            ZONE_COUNT, len(t["offsets"]), t["full_range_count"], len(t["full_instants"]),
            t["recent_range_count"], len(t["recent_instants"])),
        "#include <cstdint>\n\n",
        '#include "lib/core/tz_db.h"\n\n',
        "namespace {\n\n",
    ]
    emit_array(out, "uint8_t", "kFirstDay", t["first_day"], 24)
    emit_array(out, "int32_t", "kOffsets", t["offsets"], 10)
    emit_array(out, "uint32_t", "kFullFirst", t["full_first"], 12)
    emit_array(out, "uint16_t", "kFullCount", t["full_count"], 16)
    emit_array(out, "int64_t", "kFullInstants", t["full_instants"], 6)
    emit_array(out, "uint16_t", "kFullOffsetIds", t["full_ids"], 16)
    emit_array(out, "uint32_t", "kRecentFirst", t["recent_first"], 10)
    emit_array(out, "uint16_t", "kRecentCount", t["recent_count"], 16)
    emit_array(out, "int32_t", "kRecentBase", t["recent_base"], 12)
    emit_array(out, "int64_t", "kRecentInstants", t["recent_instants"], 6)
    emit_array(out, "uint16_t", "kRecentOffsetIds", t["recent_ids"], 16)
    out.append("}  // namespace\n\n")
    out.append("extern \"C\" const qv_dtz_db_t qv_dtz_db = {\n")
    out.append("    kFirstDay, kOffsets, %du,\n" % len(t["offsets"]))
    out.append("    kFullFirst, kFullCount, kFullInstants, kFullOffsetIds, %du,\n" % len(t["full_instants"]))
    out.append("    kRecentFirst, kRecentCount, kRecentBase, kRecentInstants, kRecentOffsetIds, %du,\n" %
               len(t["recent_instants"]))
    out.append("};\n")
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(out))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    ap = argparse.ArgumentParser()
    ap.add_argument("--zoneinfo", default="/usr/share/zoneinfo")
    ap.add_argument("--core", default=os.path.join(root, "lib", "core", "core.qvl"))
    ap.add_argument("--out", default=os.path.join(root, "lib", "core", "tz_tables.cpp"))
    args = ap.parse_args()
    names = read_enum(args.core)
    zones = Zones(args.zoneinfo)
    tables = build(names, zones)
    write(args.out, tables, args.zoneinfo)
    counts = [sum(1 for d in tables["first_day"] if d == k) for k in (0, 1, 5, 6)]
    print("zones %d: Sunday %d, Monday %d, Friday %d, Saturday %d; offsets %d; full %d ranges / %d entries; "
          "recent %d ranges / %d entries, %d zones" % (
              ZONE_COUNT, counts[0], counts[1], counts[2], counts[3], len(tables["offsets"]),
              tables["full_range_count"], len(tables["full_instants"]), tables["recent_range_count"],
              len(tables["recent_instants"]), sum(1 for r in tables["recent_first"] if r != 0xFFFFFFFF)))


if __name__ == "__main__":
    main()
