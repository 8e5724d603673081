#!/usr/bin/env bash
# Runs the interpreter benchmarks of this directory with quivane, Lua 5.4,
# LuaJIT's interpreter (`luajit -joff`: the compiler off) and Python 3, side
# by side, and prints the best wall time of each (whole process, start-up
# included) with the ratios Quivane/Lua, Quivane/LuaJIT and
# Quivane/Python, and at the end the geometric means of Quivane/Lua and
# Quivane/LuaJIT over the programs that quivane, Lua and LuaJIT all ran.
#
#   bench/vm/run.sh [-n RUNS] [-q QUIVANE] [-c] [NAME...]
#
# NAME is one of fib, loop, modulo, methods, sieve, strings, map, objects,
# nested, nodetime (default: all of them), or one of the further programs
# run only by name, each with a Lua version alone: collatz, matmul, nbody,
# trees, qsort, bubble, lambda, strcat, spectral, fannkuch, bsearch, intmap,
# arrayupdate, wordcount, arraysum, locals, wordscan, enums, strequal,
# booltests, mapwalk, mapobjects, mandel, multiples, digits, shapes, slices,
# append, queens, towers, funcargs, nullchain, funcarray, globals, split,
# floatpow, nestedmap, sortobj, mapvalues, accounts, subtypes.
# RUNS is 3 by default.
# nodetime (a time series appended in one write call, stored) is compared
# with sqlite3 inserting the same rows in one transaction (nodetime.sql), each
# run on a new store and a new database. With -c, valgrind's callgrind
# counts the instructions of one run of each program, less those of an
# empty program, per iteration of its loop. The quivane executable is -q, else $QUIVANE, else
# build/release/bin/quivane of this repository. Each Quivane program runs as
# the project file of a fresh project in a temporary directory
# (`quivane run`). The engines take turns, run after run, so that a
# change of load on the machine falls on all of them; the first line printed
# by the programs must agree. The row "startup" is an empty main: the
# fixed cost of starting the executable and loading the built program that
# every Quivane figure includes (the store is opened only by a program that
# reads or writes stored data); the column net/lua compares the Quivane time less
# that cost with Lua's. The Lua programs are written for Lua 5.1 and 5.4 alike
# (no // and no integer operators; products kept below 2^53, where a
# double is exact), so that LuaJIT runs them all.
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
runs=3
qv=${QUIVANE:-$repo/build/release/bin/quivane}

counts=0

while getopts "n:q:ch" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    q) qv=$OPTARG ;;
    c) counts=1 ;;
    *)
      sed -n '2,35p' "$0" | sed 's/^# \{0,1\}//'
      exit 2
      ;;
  esac
done
shift $((OPTIND - 1))
names=("$@")
[ ${#names[@]} -eq 0 ] && names=(fib loop modulo methods sieve strings map objects nested nodetime)

# The iterations of each program's main loop (for fib the calls, for qsort
# the elements sorted), by which
# the instruction counts are divided.
iterations() {
  case $1 in
    fib) echo 7049155 ;;
    loop) echo 100000000 ;;
    modulo) echo 30000000 ;;
    methods) echo 5000000 ;;
    sieve) echo 5000000 ;;
    strings) echo 2000000 ;;
    map) echo 1200000 ;;
    objects) echo 3000000 ;;
    nested) echo 4000000 ;;
    nodetime) echo 1000000 ;;
    collatz) echo 299999 ;;
    matmul) echo 15625000 ;;
    nbody) echo 1000000 ;;
    trees) echo 1310700 ;;
    bubble) echo 4498500 ;;
    qsort) echo 900000 ;;
    lambda) echo 3000000 ;;
    strcat) echo 6000000 ;;
    spectral) echo 3600000 ;;
    fannkuch) echo 362880 ;;
    bsearch) echo 1000000 ;;
    intmap) echo 2000000 ;;
    arrayupdate) echo 3000000 ;;
    wordcount) echo 1000000 ;;
    arraysum) echo 5000000 ;;
    locals) echo 20000000 ;;
    wordscan) echo 1080000 ;;
    enums) echo 2000000 ;;
    strequal) echo 400000 ;;
    booltests) echo 3000000 ;;
    mapwalk) echo 1000000 ;;
    mapobjects) echo 600000 ;;
    mandel) echo 2196322 ;;
    multiples) echo 10000000 ;;
    digits) echo 350100 ;;
    shapes) echo 3000000 ;;
    slices) echo 1360000 ;;
    append) echo 3000000 ;;
    queens) echo 106617 ;;
    towers) echo 655350 ;;
    funcargs) echo 1000000 ;;
    nullchain) echo 300000 ;;
    funcarray) echo 1000000 ;;
    globals) echo 1000000 ;;
    split) echo 320000 ;;
    floatpow) echo 1000000 ;;
    nestedmap) echo 500000 ;;
    sortobj) echo 663479 ;;
    mapvalues) echo 1000000 ;;
    accounts) echo 300000 ;;
    subtypes) echo 500000 ;;
    *) echo 1 ;;
  esac
}

. "$repo/bench/quivane.sh"
lua=$(command -v lua5.4 || command -v lua || true)
jit=$(command -v luajit || true)
py=$(command -v python3 || true)
# The interpreter itself rather than a wrapper script that starts it.
[ -n "$py" ] && py=$("$py" -c 'import sys; print(sys.executable)' 2>/dev/null || echo "$py")
[ -n "$lua" ] || echo "lua5.4 not found: the Lua column stays empty (apt-get install -y lua5.4)" >&2
[ -n "$jit" ] || echo "luajit not found: the LuaJIT column stays empty (apt-get install -y luajit)" >&2
[ -n "$py" ] || echo "python3 not found: the Python column stays empty" >&2
sqlite=$(command -v sqlite3 || true)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# timed [-n RUNS] OUT DIR CMD... [-- OUT DIR CMD...]...: runs each CMD in
# its DIR, RUNS times, the commands taking turns, each run's output into its
# OUT; prints each command's best wall time in nanoseconds, one a line, or
# "-" (with the output on stderr) when it failed. The commands are started
# with posix_spawn by one process and their output goes through a pipe
# (../spawn_time.py), so the times are the commands' own: no copy of this
# shell is made for them, and no output file is flushed to disk.
timed() {
  /usr/bin/python3 "$here/../spawn_time.py" "$@"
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

row() { printf '%-9s %9s %9s %9s %9s %9s %9s %9s %9s\n' "$@"; }

# (a - b) / c, or "-".
net_ratio() {
  if [ "$1" = "-" ] || [ "$2" = "-" ] || [ "$3" = "-" ]; then
    echo "-"
  else
    awk -v a="$1" -v b="$2" -v c="$3" 'BEGIN { if (c > 0) printf "%.2f", (a - b) / c; else print "-" }'
  fi
}

# A project per program: the source as its project file, built once
# before the timed runs (which then reuse the program, as a user's next
# run does).
project() {
  local dir=$work/qv-$1
  mkdir -p "$dir"
  cp "$2" "$dir/project.qvl"
  # (A run of a function the program does not have builds and ends.)
  [ "$1" = nodetime ] || (cd "$dir" && "$qv" run project.qvl no-such-function >/dev/null 2>&1)
  echo "$dir"
}

printf 'quivane: %s\nlua:     %s\nluajit:  %s\npython:  %s\nbest of %s runs, wall seconds\n\n' \
  "$qv" "${lua:-none}" "${jit:+$jit -joff}" "${py:-none}" "$runs"
row benchmark quivane lua luajit python qv/lua qv/jit qv/py net/lua
row --------- ------- --- ------ ------ ------ ------ ----- -------

printf 'fn main() {\n}\n' >"$work/startup.qvl"
dir=$(project startup "$work/startup.qvl")
# (At least 20 runs: every net figure below leans on this one.)
ts=$(seconds "$(timed -n $((runs * 4 > 20 ? runs * 4 : 20)) "$work/startup.out" "$dir" "$qv" run)")
row startup "$ts" - - - - - - -

# nodetime DIR: the stored time series against sqlite3, each on a new
# store or database every run.
nodetime_row() {
  local dir=$1 tq="" ts3="" k
  for ((k = 0; k < runs; k++)); do
    rm -rf "$dir/qvdata"
    tq=$(best "$tq" "$(timed "$work/nodetime.qv.all" "$dir" "$qv" run)")
    if [ -n "$sqlite" ]; then
      rm -f "$work/nodetime.db"
      tq3=$(timed "$work/nodetime.sqlite.all" "$here" sh -c "\"\$0\" \"\$1\" < \"\$2\"" "$sqlite" "$work/nodetime.db" "$here/nodetime.sql")
      ts3=$(best "$ts3" "$tq3")
    fi
  done
  rm -f "$work/nodetime.db"
  tq=$(seconds "$tq")
  ts3=$(seconds "${ts3:--}")
  echo
  row benchmark quivane sqlite3 - - qv/sqlite - - -
  row nodetime "$tq" "$ts3" - - "$(ratio "$tq" "$ts3")" - - -
  if [ -f "$work/nodetime.sqlite.all" ] && [ "$(head -n 1 "$work/nodetime.qv.all")" != "$(tail -n 1 "$work/nodetime.sqlite.all")" ]; then
    echo "  nodetime: quivane printed '$(head -n 1 "$work/nodetime.qv.all")', sqlite3 '$(tail -n 1 "$work/nodetime.sqlite.all")'" >&2
    status=1
  fi
}

# instructions CMD...: the instructions callgrind counts for CMD.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

# per_iteration TOTAL BASE N: (TOTAL - BASE) / N, or "-".
per_iteration() {
  if [ -z "$1" ] || [ -z "$2" ]; then echo "-"; else awk -v t="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.1f", (t - b) / n }'; fi
}

# The ratios of the programs that quivane, Lua and LuaJIT all ran, for
# their geometric means.
both_lua=()
both_jit=()

# geomean RATIO...: the geometric mean of the ratios, or "-" for none.
geomean() {
  [ $# -eq 0 ] && { echo "-"; return; }
  printf '%s\n' "$@" | awk '{ s += log($1); n++ } END { printf "%.2f", exp(s / n) }'
}

status=0
for name in "${names[@]}"; do
  if [ ! -f "$here/$name.qvl" ]; then
    echo "unknown benchmark: $name" >&2
    status=2
    continue
  fi
  dir=$(project "$name" "$here/$name.qvl")
  if [ "$name" = nodetime ]; then
    nodetime_row "$dir"
    continue
  fi
  # The engines in turn, run after run.
  spec=("$work/$name.qv.all" "$dir" "$qv" run)
  has_lua=0 has_jit=0 has_py=0
  if [ -n "$lua" ] && [ -f "$here/$name.lua" ]; then
    spec+=(-- "$work/$name.lua.all" "$here" "$lua" "$here/$name.lua")
    has_lua=1
  fi
  if [ -n "$jit" ] && [ -f "$here/$name.lua" ]; then
    spec+=(-- "$work/$name.jit.all" "$here" "$jit" -joff "$here/$name.lua")
    has_jit=1
  fi
  if [ -n "$py" ] && [ -f "$here/$name.py" ]; then
    spec+=(-- "$work/$name.py.all" "$here" "$py" "$here/$name.py")
    has_py=1
  fi
  mapfile -t times < <(timed -n "$runs" "${spec[@]}")
  tq=${times[0]:--} tl="" tj="" tp=""
  [ $has_lua -eq 1 ] && tl=${times[1]:--}
  [ $has_jit -eq 1 ] && tj=${times[$((1 + has_lua))]:--}
  [ $has_py -eq 1 ] && tp=${times[$((1 + has_lua + has_jit))]:--}
  tq=$(seconds "$tq") tl=$(seconds "$tl") tj=$(seconds "$tj") tp=$(seconds "$tp")
  rl=$(ratio "$tq" "$tl") rj=$(ratio "$tq" "$tj")
  row "$name" "$tq" "$tl" "$tj" "$tp" "$rl" "$rj" "$(ratio "$tq" "$tp")" "$(net_ratio "$tq" "$ts" "$tl")"
  if [ "$rl" != "-" ] && [ "$rj" != "-" ]; then
    both_lua+=("$rl")
    both_jit+=("$rj")
  fi
  # The programs compute the same value.
  for other in lua jit py; do
    [ -f "$work/$name.$other.all" ] && [ -f "$work/$name.qv.all" ] || continue
    q=$(head -n 1 "$work/$name.qv.all")
    o=$(head -n 1 "$work/$name.$other.all")
    # LuaJIT prints every number as a double, to 14 digits.
    if [ "$other" = jit ] && [[ $q =~ ^-?[0-9][0-9.e+-]*$ ]] && [[ $o =~ ^-?[0-9][0-9.e+-]*$ ]]; then
      q=$(awk -v x="$q" 'BEGIN { printf "%.14g", x }')
      o=$(awk -v x="$o" 'BEGIN { printf "%.14g", x }')
    fi
    if [ "$q" != "$o" ]; then
      echo "  $name: quivane printed '$q', $other '$o'" >&2
      status=1
    fi
  done
done
if [ ${#both_jit[@]} -gt 0 ]; then
  printf '\ngeometric mean over the %s programs that quivane, Lua and LuaJIT ran: qv/lua %s, qv/jit %s\n' \
    "${#both_jit[@]}" "$(geomean "${both_lua[@]}")" "$(geomean "${both_jit[@]}")"
fi

if [ $counts -eq 1 ]; then
  if ! command -v valgrind >/dev/null; then
    echo "valgrind not found: no instruction counts (apt-get install -y valgrind)" >&2
    exit $status
  fi
  printf '\ninstructions per iteration (callgrind, less an empty program)\n\n'
  printf '%-9s %12s %12s %12s %12s\n' benchmark quivane lua luajit iterations
  dir=$work/qv-startup
  (cd "$dir" && "$qv" run >/dev/null 2>&1)
  base_qv=$(cd "$dir" && instructions "$qv" run)
  base_lua=""
  [ -n "$lua" ] && base_lua=$(instructions "$lua" -e "")
  base_jit=""
  [ -n "$jit" ] && base_jit=$(instructions "$jit" -joff -e "")
  for name in "${names[@]}"; do
    [ -f "$here/$name.qvl" ] || continue
    dir=$work/qv-$name
    n=$(iterations "$name")
    base=$base_qv
    if [ "$name" = nodetime ]; then
      # A new store: the program is built again, and so is the empty one
      # it is compared with.
      rm -rf "$dir/qvdata" "$work/qv-startup/qvdata"
      base=$(cd "$work/qv-startup" && instructions "$qv" run)
    else
      # A first run builds the program; the counted one reuses it.
      (cd "$dir" && "$qv" run >/dev/null 2>&1)
    fi
    iq=$(cd "$dir" && instructions "$qv" run)
    il="-"
    if [ -n "$lua" ] && [ -f "$here/$name.lua" ]; then il=$(per_iteration "$(cd "$here" && instructions "$lua" "$here/$name.lua")" "$base_lua" "$n"); fi
    ij="-"
    if [ -n "$jit" ] && [ -f "$here/$name.lua" ]; then ij=$(per_iteration "$(cd "$here" && instructions "$jit" -joff "$here/$name.lua")" "$base_jit" "$n"); fi
    printf '%-9s %12s %12s %12s %12s\n' "$name" "$(per_iteration "$iq" "$base" "$n")" "$il" "$ij" "$n"
  done
fi
exit $status
