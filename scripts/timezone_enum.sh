#!/bin/sh
# Prints the values of core's TimeZone enum, one per line, from a tzdata
# compiled-zone source (default /usr/share/zoneinfo/tzdata.zi).
#
# Run once; the output is frozen in lib/core/core.qvl. Stored Dates keep
# zone ordinals, so the list in core.qvl must never be regenerated in a
# different order: append new zones at the end instead.
#
# Names: every zone and link name of the data except Etc/* and Factory,
# in byte order, with five zones pinned to the ordinals other parts of
# the system rely on. Identifiers replace "/" and "-" by "_" and "+" by "x".
set -eu
src=${1:-/usr/share/zoneinfo/tzdata.zi}
awk '$1 == "Z" { print $2 } $1 == "L" { print $3 }' "$src" |
  grep -v -e '^Etc/' -e '^Factory$' | LC_ALL=C sort -u |
  awk '
    BEGIN {
      pin["Africa/Accra"] = 0; pin["UTC"] = 177; pin["America/New_York"] = 342
      pin["Asia/Tokyo"] = 450; pin["Europe/Paris"] = 506
    }
    { if (!($0 in pin)) rest[n++] = $0; else seen[$0] = 1 }
    END {
      for (p in pin) if (!(p in seen)) { print "missing pinned zone " p > "/dev/stderr"; exit 1 }
      total = n
      for (p in pin) total++
      if (total != 562) { print "expected 562 zones, got " total > "/dev/stderr"; exit 1 }
      k = 0
      for (i = 0; i < total; i++) {
        name = ""
        for (p in pin) if (pin[p] == i) name = p
        if (name == "") name = rest[k++]
        id = name
        gsub(/[\/-]/, "_", id)
        gsub(/\+/, "x", id)
        if (id in ids) { print "identifier clash " id > "/dev/stderr"; exit 1 }
        ids[id] = 1
        printf "  %s(\"%s\");\n", id, name
      }
    }'
