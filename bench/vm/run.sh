#!/usr/bin/env bash
# Runs the interpreter benchmarks of this directory with quivane, Lua 5.4 and
# Python 3, side by side, and prints the best wall time of each (whole
# process, start-up included) with the ratios Quivane/Lua and
# Quivane/Python.
#
#   bench/vm/run.sh [-n RUNS] [-q QUIVANE] [NAME...]
#
# NAME is one of fib, loop, strings, objects (default: all of them). The
# quivane executable is -q, else $QUIVANE, else build/release/bin/quivane of
# this repository. Each Quivane program runs as the project file of a fresh
# project in a temporary directory (`quivane run`); the first
# line printed by the three programs must agree. The row "startup" is an
# empty main: the fixed cost of building the project and opening the store
# that every Quivane figure includes.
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
      sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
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
[ -n "$lua" ] || echo "lua5.4 not found: the Lua column stays empty (apt-get install -y lua5.4)" >&2
[ -n "$py" ] || echo "python3 not found: the Python column stays empty" >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_ns() { date +%s%N; }

# best_of DIR OUTFILE CMD...: runs CMD in DIR `runs` times, prints the best
# wall time in seconds; the first line of the output goes to OUTFILE.
best_of() {
  local dir=$1 out=$2
  shift 2
  local best="" k t0 t1 dt
  for ((k = 0; k < runs; k++)); do
    t0=$(now_ns)
    if ! (cd "$dir" && "$@" >"$out.all" 2>&1); then
      echo "failed: $* (in $dir)" >&2
      sed 's/^/  /' "$out.all" | head -20 >&2
      echo "-"
      return
    fi
    t1=$(now_ns)
    dt=$((t1 - t0))
    if [ -z "$best" ] || [ "$dt" -lt "$best" ]; then best=$dt; fi
  done
  head -n 1 "$out.all" >"$out"
  awk -v ns="$best" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

ratio() {
  if [ "$1" = "-" ] || [ "$2" = "-" ]; then
    echo "-"
  else
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'
  fi
}

qv_run() {
  local name=$1 src=$2
  local dir=$work/qv-$name
  mkdir -p "$dir"
  cp "$src" "$dir/project.qvl"
  best_of "$dir" "$work/$name.qv.out" "$qv" run
}

printf 'quivane: %s\nlua:     %s\npython:  %s\nbest of %s runs, wall seconds\n\n' \
  "$qv" "${lua:-none}" "${py:-none}" "$runs"
printf '%-9s %9s %9s %9s %9s %9s\n' benchmark quivane lua python qv/lua qv/py
printf '%-9s %9s %9s %9s %9s %9s\n' --------- ------- --- ------ ------ -----

printf 'fn main() {\n}\n' >"$work/startup.qvl"
t=$(qv_run startup "$work/startup.qvl")
printf '%-9s %9s %9s %9s %9s %9s\n' startup "$t" - - - -

status=0
for name in "${names[@]}"; do
  if [ ! -f "$here/$name.qvl" ]; then
    echo "unknown benchmark: $name" >&2
    status=2
    continue
  fi
  tq=$(qv_run "$name" "$here/$name.qvl")
  tl="-"
  tp="-"
  if [ -n "$lua" ] && [ -f "$here/$name.lua" ]; then
    tl=$(best_of "$here" "$work/$name.lua.out" "$lua" "$here/$name.lua")
  fi
  if [ -n "$py" ] && [ -f "$here/$name.py" ]; then
    tp=$(best_of "$here" "$work/$name.py.out" "$py" "$here/$name.py")
  fi
  printf '%-9s %9s %9s %9s %9s %9s\n' "$name" "$tq" "$tl" "$tp" "$(ratio "$tq" "$tl")" "$(ratio "$tq" "$tp")"
  # The three programs compute the same value.
  for other in lua py; do
    if [ -f "$work/$name.$other.out" ] && [ -f "$work/$name.qv.out" ] &&
      ! cmp -s "$work/$name.qv.out" "$work/$name.$other.out"; then
      echo "  $name: quivane printed '$(cat "$work/$name.qv.out")', $other '$(cat "$work/$name.$other.out")'" >&2
      status=1
    fi
  done
done
exit $status
