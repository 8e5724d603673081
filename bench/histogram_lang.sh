#!/usr/bin/env bash
# HistogramFloat adds through the language: a program that makes N values
# (default 10,000,000) in a loop and adds each to a HistogramFloat, against
# the same loop without the add; the difference per value is what one
# `h.add(x)` costs in a running program (the interpreter's method call
# included). Then numpy's sort of N normal values under /usr/bin/python3,
# per value, and the ratio of the two.
#
#   bench/histogram_lang.sh [-n VALUES] [-r RUNS] [-q QUIVANE]
#
# Each program runs as the project file of a fresh project (`quivane run`);
# the figures are the best wall time of RUNS runs (default 3). The quivane
# executable is -q, else $QUIVANE, else build/release/bin/quivane of this
# repository. bench/histogram.cpp measures the add native itself.
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
runs=3
n=10000000
qv=${QUIVANE:-$repo/build/release/bin/quivane}

while getopts "n:r:q:h" opt; do
  case $opt in
    n) n=$OPTARG ;;
    r) runs=$OPTARG ;;
    q) qv=$OPTARG ;;
    *)
      sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
      exit 2
      ;;
  esac
done
. "$repo/bench/quivane.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# program DIR ADD: a project whose main makes n values and, when ADD is
# "h.add(x);", adds them.
program() {
  mkdir -p "$1"
  cat >"$1/project.qvl" <<EOF
use util;

fn main() {
  var h = HistogramFloat {};
  var x = 0.5;
  for (var i = 0; i < $n; i++) {
    x = x * 1.000001 + 0.25;
    if (x > 200.0) { x = x - 190.0; }
    $2
  }
  println("\${h.size()} \${x}");
}
EOF
}
program "$work/add" "h.add(x);"
program "$work/loop" ""

# best DIR: the best wall time of the runs in nanoseconds.
best() {
  local b="" t0 t1
  for _ in $(seq "$runs"); do
    t0=$(date +%s%N)
    (cd "$1" && "$qv" run project.qvl >/dev/null) || return 1
    t1=$(date +%s%N)
    if [ -z "$b" ] || [ $((t1 - t0)) -lt "$b" ]; then b=$((t1 - t0)); fi
  done
  echo "$b"
}
with=$(best "$work/add") || exit 1
without=$(best "$work/loop") || exit 1
per_add=$(awk -v a="$with" -v b="$without" -v n="$n" 'BEGIN { printf "%.1f", (a - b) / n }')
echo "quivane h.add(x) through the language: $n values, $((with / 1000000)) ms with the adds, $((without / 1000000)) ms without: $per_add ns/add"

/usr/bin/python3 -c '
import sys, time, numpy
n = int(sys.argv[1]); per_add = float(sys.argv[2])
v = numpy.random.default_rng(42).normal(100.0, 15.0, n)
best = 1e30
for run in range(3):
    t0 = time.perf_counter(); numpy.sort(v); best = min(best, time.perf_counter() - t0)
print("numpy sort: %.1f ns/value; ratio numpy sort per value / quivane add = %.1f" % (best * 1e9 / n, best * 1e9 / n / per_add))
' "$n" "$per_add"
