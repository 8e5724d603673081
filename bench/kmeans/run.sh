#!/usr/bin/env bash
# k-means over 100,000 rows of 8 features kept in the store, 5 clusters, 20
# rounds in f64: quivane's kmeans module (project.qvl: the rows read into one
# tensor, then the rounds over the whole set) against scikit-learn's KMeans
# Lloyd iterations on the same rows from the same starting centroids
# (sklearn_kmeans.py, under /usr/bin/python3), both on one thread. Prints
# each side's milliseconds for the 20 rounds (best of RUNS), the ratio
# quivane / scikit-learn, the iterations scikit-learn ran, and how many rows
# the two assign to different clusters.
#
#   bench/kmeans/run.sh [-n ROWS] [-r RUNS] [-q QUIVANE]
#
# The rows are written to the store once, before anything is timed; each
# quivane run is a fresh process over the same store. The quivane executable
# is -q, else $QUIVANE, else build/release/bin/quivane of this repository.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
rows=100000
runs=5
qv=${QUIVANE:-$repo/build/release/bin/quivane}

while getopts "n:r:q:h" opt; do
  case $opt in
    n) rows=$OPTARG ;;
    r) runs=$OPTARG ;;
    q) qv=$OPTARG ;;
    *)
      sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
      exit 2
      ;;
  esac
done
. "$repo/bench/quivane.sh"
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed -e "s/^fn rows(): int { return [0-9]*; }/fn rows(): int { return $rows; }/" "$here/project.qvl" >"$work/project.qvl"
(cd "$work" && "$qv" run project.qvl prepare >/dev/null)

best=""
for _ in $(seq "$runs"); do
  (cd "$work" && "$qv" run project.qvl rounds >"$work/rounds.out")
  t=$(sed -n 's/^rounds: \([0-9.]*\) ms$/\1/p' "$work/rounds.out")
  if [ -z "$best" ] || awk "BEGIN { exit !($t < $best) }"; then best=$t; fi
done
echo "== quivane"
grep '^read: ' "$work/rounds.out"
echo "rounds: $best ms"
echo "== scikit-learn"
/usr/bin/python3 "$here/sklearn_kmeans.py" "$work/rounds.out" "$rows" "$runs" | tee "$work/sklearn.out"
sk=$(sed -n 's/^rounds: \([0-9.]*\) ms$/\1/p' "$work/sklearn.out")
awk -v q="$best" -v s="$sk" 'BEGIN { printf "quivane / scikit-learn: %.2fx\n", q / s }'
