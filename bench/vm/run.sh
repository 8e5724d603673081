#!/usr/bin/env bash
# Runs the interpreter benchmarks of this directory with quivane, Lua 5.4 and
# Python 3, side by side, and prints the best wall time of each (whole
# process, start-up included) with the ratios Quivane/Lua and
# Quivane/Python.
#
#   bench/vm/run.sh [-n RUNS] [-q QUIVANE] [NAME...]
#
# NAME is one of fib, loop, strings, objects (default: all of them); RUNS is
# 3 by default. The quivane executable is -q, else $QUIVANE, else
# build/release/bin/quivane of this repository. Each Quivane program runs as
# the project file of a fresh project in a temporary directory
# (`quivane run`). The three languages take turns, run after run, so that a
# change of load on the machine falls on all of them; the first line printed
# by the three programs must agree. The row "startup" is an empty main: the
# fixed cost of building the project and opening the store that every
# Quivane figure includes; the column net/lua compares the Quivane time less
# that cost with Lua's.
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
runs=3
qv=${QUIVANE:-$repo/build/release/bin/quivane}

while getopts "n:q:h" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    q) qv=$OPTARG ;;
    *)
      sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
      exit 2
      ;;
  esac
done
shift $((OPTIND - 1))
names=("$@")
[ ${#names[@]} -eq 0 ] && names=(fib loop strings objects)

case $qv in
  /*) ;;
  */*) qv=$(pwd)/$qv ;;
  *) qv=$(command -v "$qv" || echo "$qv") ;;
esac
if [ ! -x "$qv" ]; then
  echo "no quivane executable at $qv (build it: make build, or give -q PATH)" >&2
  exit 2
fi
lua=$(command -v lua5.4 || command -v lua || true)
py=$(command -v python3 || true)
# The interpreter itself rather than a wrapper script that starts it.
[ -n "$py" ] && py=$("$py" -c 'import sys; print(sys.executable)' 2>/dev/null || echo "$py")
[ -n "$lua" ] || echo "lua5.4 not found: the Lua column stays empty (apt-get install -y lua5.4)" >&2
[ -n "$py" ] || echo "python3 not found: the Python column stays empty" >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_ns() { date +%s%N; }

# timed OUT DIR CMD...: runs CMD in DIR, its output into OUT; prints the
# wall time in nanoseconds, or "-" (with the output on stderr) when it
# failed.
timed() {
  local out=$1 dir=$2
  shift 2
  local t0 t1
  t0=$(now_ns)
  if ! (cd "$dir" && "$@" >"$out" 2>&1); then
    echo "failed: $* (in $dir)" >&2
    sed 's/^/  /' "$out" | head -20 >&2
    echo "-"
    return
  fi
  t1=$(now_ns)
  echo $((t1 - t0))
}

# The smaller of a best time so far and a new time ("-" stays "-").
best() {
  if [ "$1" = "-" ] || [ "$2" = "-" ]; then
    echo "-"
  elif [ -z "$1" ] || [ "$2" -lt "$1" ]; then
    echo "$2"
  else
    echo "$1"
  fi
}

seconds() {
  if [ -z "$1" ] || [ "$1" = "-" ]; then echo "-"; else awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; fi
}

ratio() {
  if [ "$1" = "-" ] || [ "$2" = "-" ]; then
    echo "-"
  else
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'
  fi
}

row() { printf '%-9s %9s %9s %9s %9s %9s %9s\n' "$@"; }

# (a - b) / c, or "-".
net_ratio() {
  if [ "$1" = "-" ] || [ "$2" = "-" ] || [ "$3" = "-" ]; then
    echo "-"
  else
    awk -v a="$1" -v b="$2" -v c="$3" 'BEGIN { if (c > 0) printf "%.2f", (a - b) / c; else print "-" }'
  fi
}

# A project per program: the source as its project file.
project() {
  local dir=$work/qv-$1
  mkdir -p "$dir"
  cp "$2" "$dir/project.qvl"
  echo "$dir"
}

printf 'quivane: %s\nlua:     %s\npython:  %s\nbest of %s runs, wall seconds\n\n' \
  "$qv" "${lua:-none}" "${py:-none}" "$runs"
row benchmark quivane lua python qv/lua qv/py net/lua
row --------- ------- --- ------ ------ ----- -------

printf 'fn main() {\n}\n' >"$work/startup.qvl"
dir=$(project startup "$work/startup.qvl")
ts=""
for ((k = 0; k < runs; k++)); do ts=$(best "$ts" "$(timed "$work/startup.out" "$dir" "$qv" run)"); done
ts=$(seconds "$ts")
row startup "$ts" - - - - -

status=0
for name in "${names[@]}"; do
  if [ ! -f "$here/$name.qvl" ]; then
    echo "unknown benchmark: $name" >&2
    status=2
    continue
  fi
  dir=$(project "$name" "$here/$name.qvl")
  tq="" tl="" tp=""
  for ((k = 0; k < runs; k++)); do
    tq=$(best "$tq" "$(timed "$work/$name.qv.all" "$dir" "$qv" run)")
    if [ -n "$lua" ] && [ -f "$here/$name.lua" ]; then
      tl=$(best "$tl" "$(timed "$work/$name.lua.all" "$here" "$lua" "$here/$name.lua")")
    fi
    if [ -n "$py" ] && [ -f "$here/$name.py" ]; then
      tp=$(best "$tp" "$(timed "$work/$name.py.all" "$here" "$py" "$here/$name.py")")
    fi
  done
  tq=$(seconds "$tq") tl=$(seconds "$tl") tp=$(seconds "$tp")
  row "$name" "$tq" "$tl" "$tp" "$(ratio "$tq" "$tl")" "$(ratio "$tq" "$tp")" "$(net_ratio "$tq" "$ts" "$tl")"
  # The three programs compute the same value.
  for other in lua py; do
    [ -f "$work/$name.$other.all" ] && [ -f "$work/$name.qv.all" ] || continue
    q=$(head -n 1 "$work/$name.qv.all")
    o=$(head -n 1 "$work/$name.$other.all")
    if [ "$q" != "$o" ]; then
      echo "  $name: quivane printed '$q', $other '$o'" >&2
      status=1
    fi
  done
done
exit $status
