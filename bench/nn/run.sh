#!/usr/bin/env bash
# One epoch of a regression network over 100,000 rows kept in the store:
# 16 inputs, dense 64 relu, dense 64 relu, dense 1, square loss (mean), Adam
# (learning rate 0.001), batches of 256 in f32 (390 batches of 256 and one
# of 160). quivane trains a RegressionNetwork of the nn library batch by
# batch, reading every batch from a nodeList of rows (project.qvl); torch
# runs the same loop over the rows held in memory (torch_nn.py, under
# /usr/bin/python3). Prints each side's milliseconds per epoch, the ratio
# quivane / torch, the BLAS library each side runs on, and where quivane's
# epoch goes: reading the batches from the store, and the training steps.
#
# Both sides run single-threaded on serial OpenBLAS: quivane on its ILP64
# OpenBLAS, torch pointed at Debian's serial OpenBLAS (libopenblas0-serial)
# with torch.set_num_threads(1).
#
#   bench/nn/run.sh [-n ROWS] [-r ROUNDS] [-q QUIVANE]
#
# The rows are written to the store once, before anything is timed. Each
# quivane figure is the best of ROUNDS runs (default 5), each run a fresh
# process over the same store; torch trains ROUNDS epochs in one process and
# reports the best. quivane's epoch is timed twice: by the clock inside the
# program, around the loop over the batches, and as the user sees it, the
# wall time of a run that trains minus that of a run that only opens the
# store (so it includes building the network and compiling its engine).
# The quivane executable is -q, else $QUIVANE, else build/release/bin/quivane
# of this repository.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
rows=100000
rounds=5
qv=${QUIVANE:-$repo/build/release/bin/quivane}

while getopts "n:r:q:h" opt; do
  case $opt in
    n) rows=$OPTARG ;;
    r) rounds=$OPTARG ;;
    q) qv=$OPTARG ;;
    *)
      sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'
      exit 2
      ;;
  esac
done
. "$repo/bench/quivane.sh"
serial=/usr/lib/x86_64-linux-gnu/openblas-serial
[ -e "$serial/libblas.so.3" ] || { echo "missing $serial (Debian libopenblas0-serial)" >&2; exit 1; }
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed -e "s/^fn rows(): int { return [0-9]*; }/fn rows(): int { return $rows; }/" "$here/project.qvl" >"$work/project.qvl"

# Runs quivane on function $1; its output goes to $work/$1.out, its wall
# time in milliseconds to standard output.
run() {
  local t0 t1
  t0=$(date +%s%N)
  (cd "$work" && "$qv" run project.qvl "$1" >"$work/$1.out" 2>&1) || {
    cat "$work/$1.out" >&2
    exit 1
  }
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000)) | awk '{ printf "%.1f", $1 / 1000 }'
}

# The smallest of the numbers on standard input.
best() { sort -g | head -1; }

echo "== quivane ($rows rows, best of $rounds runs)"
echo "data: $(run prepare) ms to store the rows (not timed): $(cat "$work/prepare.out")"
# The loader's trace names the BLAS library the program opens.
(cd "$work" && LD_DEBUG=files "$qv" run project.qvl steps >/dev/null 2>"$work/loader.log")
: >"$work/open.ms" >"$work/epoch.ms" >"$work/epoch.in" >"$work/load.in" >"$work/steps.in"
for _ in $(seq "$rounds"); do
  run open >>"$work/open.ms"; echo >>"$work/open.ms"
  run epoch >>"$work/epoch.ms"; echo >>"$work/epoch.ms"
  sed -n 's/^epoch: \([0-9.e+-]*\) ms.*/\1/p' "$work/epoch.out" >>"$work/epoch.in"
  run load >/dev/null
  sed -n 's/^load: \([0-9.e+-]*\) ms.*/\1/p' "$work/load.out" >>"$work/load.in"
  run steps >/dev/null
  sed -n 's/^steps: \([0-9.e+-]*\) ms.*/\1/p' "$work/steps.out" >>"$work/steps.in"
done
open_ms=$(best <"$work/open.ms")
epoch_ms=$(best <"$work/epoch.ms")
inside=$(best <"$work/epoch.in")
cat "$work/open.out" "$work/epoch.out"
echo "quivane epoch: $inside ms (clock of the program, loop over the batches)"
awk -v e="$epoch_ms" -v o="$open_ms" 'BEGIN { printf "quivane epoch as the user sees it: %.1f ms (run that trains %.1f ms - run that only opens the store %.1f ms)\n", e - o, e, o }'
echo "quivane reading the batches from the store alone: $(best <"$work/load.in") ms"
echo "quivane training steps alone (on one batch): $(best <"$work/steps.in") ms"
grep -o 'file=[^ ]*blas[^ ]*' "$work/loader.log" | sort -u | sed 's/^file=/quivane blas: /'

echo "== torch ($rows rows, best of $rounds epochs)"
LD_LIBRARY_PATH="$serial${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" /usr/bin/python3 "$here/torch_nn.py" "$rows" "$rounds" |
  tee "$work/torch.out"
theirs=$(sed -n 's/^torch epoch: best \([0-9.e+-]*\) ms.*/\1/p' "$work/torch.out")

echo "== quivane / torch time per epoch"
awk -v q="$inside" -v u="$epoch_ms" -v o="$open_ms" -v t="$theirs" 'BEGIN {
  printf "epoch loop: %.2fx (quivane %.1f ms, torch %.1f ms)\n", q / t, q, t
  printf "as the user sees it: %.2fx (quivane %.1f ms, torch %.1f ms)\n", (u - o) / t, u - o, t
}'
