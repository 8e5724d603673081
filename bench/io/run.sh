#!/usr/bin/env bash
# Reads and writes CSV and JSON lines with quivane and with Python 3, side
# by side, and prints rows per second and the ratio Quivane/Python.
#
#   bench/io/run.sh [-n RUNS] [-r ROWS] [-q QUIVANE]
#
# gen.py writes a CSV file of ROWS rows (default 1,000,000) and 8 columns
# (an ISO 8601 time, three ints, two floats, two strings) and the same rows
# as JSON lines. The benchmarks:
#   csv_read   every row into typed values (CsvReader with typed columns;
#              Python: csv.reader, then datetime.fromisoformat, int, float)
#   csv_copy   the same, each row written back (CsvWriter; csv.writer)
#   json_read  every line into a value (JsonReader.read; json.loads)
# Each Quivane program runs as the project file of a fresh project (`quivane
# run`), its input linked into the project folder; the figures are the best
# wall time of RUNS runs (default 3) of the whole process, start-up
# included. The quivane executable is -q, else $QUIVANE, else
# build/release/bin/quivane of this repository.
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
runs=3
rows=1000000
qv=${QUIVANE:-$repo/build/release/bin/quivane}

while getopts "n:r:q:h" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    r) rows=$OPTARG ;;
    q) qv=$OPTARG ;;
    *)
      sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
      exit 2
      ;;
  esac
done

. "$repo/bench/quivane.sh"
# Debian's interpreter, whose standard library is complete.
py=/usr/bin/python3
[ -x "$py" ] || py=$(command -v python3)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data"
echo "generating $rows rows..."
"$py" "$here/gen.py" "$work/data" "$rows" || exit 1

# timed -n RUNS OUT DIR CMD... -- OUT DIR CMD...: the best wall time of each
# CMD in its DIR in nanoseconds, one a line, the two taking turns, or "-"
# (its output on stderr) when it failed (../spawn_time.py).
timed() {
  /usr/bin/python3 "$here/../spawn_time.py" "$@"
}

rate() {
  if [ "$1" = "-" ]; then echo "-"; else awk -v n="$rows" -v ns="$1" 'BEGIN { printf "%.0f", n / (ns / 1e9) }'; fi
}
seconds() {
  if [ "$1" = "-" ]; then echo "-"; else awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; fi
}
ratio() {
  if [ "$1" = "-" ] || [ "$2" = "-" ]; then echo "-"; else awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; fi
}

row() { printf '%-10s %10s %12s %10s %12s %8s\n' "$@"; }

printf 'quivane: %s\npython:  %s\n%s rows, best of %s runs, wall seconds (start-up included)\n\n' \
  "$qv" "$py" "$rows" "$runs"
row benchmark quivane rows/s python rows/s speedup
row --------- ------- ------ ------ ------ -------

status=0
for name in csv_read csv_copy json_read; do
  dir=$work/$name
  mkdir -p "$dir"
  cp "$here/$name.qvl" "$dir/project.qvl"
  # Hard links: a symbolic link out of the project folder is refused.
  ln "$work/data/data.csv" "$dir/data.csv"
  ln "$work/data/data.jsonl" "$dir/data.jsonl"
  mapfile -t times < <(timed -n "$runs" "$work/$name.qv.out" "$dir" "$qv" run -- "$work/$name.py.out" "$dir" "$py" "$here/$name.py")
  tq=${times[0]:--} tp=${times[1]:--}
  row "$name" "$(seconds "$tq")" "$(rate "$tq")" "$(seconds "$tp")" "$(rate "$tp")" "$(ratio "$tq" "$tp")"
  q=$(head -n 1 "$work/$name.qv.out")
  p=$(head -n 1 "$work/$name.py.out")
  if [ "$q" != "$p" ]; then
    echo "  $name: quivane printed '$q', python '$p'" >&2
    status=1
  fi
  if [ "$name" = csv_copy ] && [ "$tq" != "-" ]; then
    n=$(wc -l <"$dir/out.csv")
    [ "$n" -eq $((rows + 1)) ] || { echo "  csv_copy: out.csv has $n lines" >&2; status=1; }
  fi
done
exit $status
