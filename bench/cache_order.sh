#!/usr/bin/env bash
# Collections under a small block cache: N entries (default 300,000) set in
# key order and in a scattered order (key (i * 7919) mod N), then looked up
# in that scattered order, in a nodeTime, a nodeList and a nodeIndex of ints,
# each with every cache limit of -c (MB, default "16 8 4 1").
#
#   bench/cache_order.sh [-n ENTRIES] [-c "LIMITS"] [-q QUIVANE]
#
# Each fill runs on a fresh store of its own project (`quivane run
# --cache=N`), the lookups on the store the scattered fill left; the figures
# are wall times in seconds. The quivane executable is -q, else $QUIVANE,
# else build/release/bin/quivane of this repository.
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
n=300000
limits="16 8 4 1"
qv=${QUIVANE:-$repo/build/release/bin/quivane}

while getopts "n:c:q:h" opt; do
  case $opt in
    n) n=$OPTARG ;;
    c) limits=$OPTARG ;;
    q) qv=$OPTARG ;;
    *)
      sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
      exit 2
      ;;
  esac
done
. "$repo/bench/quivane.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A step of 1 sets the keys in order; 7919 (a prime) visits every key of
# 0 .. N - 1 once, scattered over the collection.
cat > "$work/project.qvl" <<QVL
var ts: nodeTime<int>?;
var ls: nodeList<int>?;
var ix: nodeIndex<int, int>?;

fn fillTime(step: int) {
  var s = nodeTime<int>::new();
  ts = s;
  for (var i = 0; i < $n; i++) { s.setAt(time::new((i * step) % $n, DurationUnit::seconds), i); }
}
fn fillList(step: int) {
  var s = nodeList<int>::new();
  ls = s;
  for (var i = 0; i < $n; i++) { s.set((i * step) % $n, i); }
}
fn fillIndex(step: int) {
  var s = nodeIndex<int, int>::new();
  ix = s;
  for (var i = 0; i < $n; i++) { s.set((i * step) % $n, i); }
}
fn timeOrdered() { fillTime(1); }
fn timeScattered() { fillTime(7919); }
fn listOrdered() { fillList(1); }
fn listScattered() { fillList(7919); }
fn indexOrdered() { fillIndex(1); }
fn indexScattered() { fillIndex(7919); }

fn timeLookups(): int {
  var sum = 0;
  for (var i = 0; i < $n; i++) {
    var v = ts!!.getAt(time::new((i * 7919) % $n, DurationUnit::seconds));
    if (v != null) { sum = sum + v!!; }
  }
  return sum;
}
fn listLookups(): int {
  var sum = 0;
  for (var i = 0; i < $n; i++) {
    var v = ls!!.get((i * 7919) % $n);
    if (v != null) { sum = sum + v!!; }
  }
  return sum;
}
fn indexLookups(): int {
  var sum = 0;
  for (var i = 0; i < $n; i++) {
    var v = ix!!.get((i * 7919) % $n);
    if (v != null) { sum = sum + v!!; }
  }
  return sum;
}
QVL

# seconds FN LIMIT: wall time of one run of FN (its output goes nowhere).
seconds() {
  local start end
  start=$(date +%s.%N)
  (cd "$work" && "$qv" run --cache="$2" project.qvl "$1" > /dev/null) || echo "$1 failed" >&2
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%8.2f", b - a }'
}

printf "%-10s %-8s %8s %8s %8s\n" collection cache ordered scattered lookups
for kind in time list index; do
  Kind=$(echo "${kind:0:1}" | tr a-z A-Z)${kind:1}
  for c in $limits; do
    rm -rf "$work/qvdata"
    o=$(seconds "${kind}Ordered" "$c")
    rm -rf "$work/qvdata"
    s=$(seconds "${kind}Scattered" "$c")
    l=$(seconds "${kind}Lookups" "$c")
    printf "%-10s %-8s %s %s %s\n" "node$Kind" "$c MB" "$o" "$s" "$l"
  done
done
