#!/usr/bin/env bash
# Pattern scoring over a series of 100,000 points kept in the store, one
# second apart (a noisy sine with a triangular bump marked once and planted
# again): quivane's Euclidean pattern detection engine (project.qvl:
# initScoring and computeScores, as-is sampling and matching, one pattern of
# 500 points) against numpy's sliding-window distances of every window to the
# same pattern on the same values (numpy_scores.py, under /usr/bin/python3),
# both on one thread. Prints each side's milliseconds (best of RUNS), the
# ratio quivane / numpy, and whether the two give the same score to every
# window within 1e-9.
#
#   bench/patterns/run.sh [-n POINTS] [-r RUNS] [-q QUIVANE]
#
# The series is written to the store once, before anything is timed; each
# quivane run is a fresh process over the same store. The pattern starts at a
# fifth of the series, the planted copy at three fifths. The quivane
# executable is -q, else $QUIVANE, else build/release/bin/quivane of this
# repository.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
points=100000
runs=5
qv=${QUIVANE:-$repo/build/release/bin/quivane}

while getopts "n:r:q:h" opt; do
  case $opt in
    n) points=$OPTARG ;;
    r) runs=$OPTARG ;;
    q) qv=$OPTARG ;;
    *)
      sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
      exit 2
      ;;
  esac
done
. "$repo/bench/quivane.sh"
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1

marked=$((points / 5))
planted=$((points * 3 / 5))
pattern=$(sed -n 's/^fn pattern_points(): int { return \([0-9]*\); }/\1/p' "$here/project.qvl")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed -e "s/^fn points(): int { return [0-9]*; }/fn points(): int { return $points; }/" \
  -e "s/^fn marked(): int { return [0-9]*; }/fn marked(): int { return $marked; }/" \
  -e "s/^fn planted(): int { return [0-9]*; }/fn planted(): int { return $planted; }/" \
  "$here/project.qvl" >"$work/project.qvl"
(cd "$work" && "$qv" run project.qvl prepare >/dev/null)
(cd "$work" && "$qv" run --log=none project.qvl values >"$work/values.txt")

best=""
for _ in $(seq "$runs"); do
  (cd "$work" && "$qv" run --log=none project.qvl score >"$work/score.out")
  t=$(sed -n 's/^scoring: \([0-9.]*\) ms$/\1/p' "$work/score.out")
  if [ -z "$best" ] || awk "BEGIN { exit !($t < $best) }"; then best=$t; fi
done
echo "== quivane"
echo "scoring: $best ms"
echo "== numpy"
status=0
/usr/bin/python3 "$here/numpy_scores.py" "$work/values.txt" "$marked" "$pattern" "$runs" "$work/score.out" |
  tee "$work/numpy.out" || status=1
np=$(sed -n 's/^scoring: \([0-9.]*\) ms$/\1/p' "$work/numpy.out")
awk -v q="$best" -v n="$np" 'BEGIN { printf "quivane / numpy: %.2fx\n", q / n }'
exit $status
