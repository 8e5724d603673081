#!/usr/bin/env bash
# A softmax classifier training step (dense logits, sparse categorical
# cross entropy, Sgd; 256 x 64 f32 samples, 10 classes) in quivane and in
# torch, both single-threaded, and the ratio of their step times.
#
#   bench/compute/classifier/run.sh [-q QUIVANE]
#
# quivane runs on OpenBLAS (ILP64, serial); torch under /usr/bin/python3
# with OPENBLAS_NUM_THREADS=1, torch.set_num_threads(1) and Debian's serial
# OpenBLAS first on the library path; each side prints its BLAS.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
qv=${QUIVANE:-$repo/build/release/bin/quivane}
while getopts "q:h" opt; do
  case $opt in
    q) qv=$OPTARG ;;
    *) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
serial=/usr/lib/x86_64-linux-gnu/openblas-serial
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/project.qvl" "$work/"
echo "quivane_blas OpenBLAS (ILP64, serial)"
q=$(cd "$work" && "$qv" run | awk '/quivane_us_per_step/ {print $2}')
echo "quivane_us_per_step $q"
torch_out=$(LD_LIBRARY_PATH="$serial${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" /usr/bin/python3 "$here/torch_classifier.py")
echo "$torch_out"
t=$(echo "$torch_out" | awk '/torch_us_per_step/ {print $2}')
awk -v q="$q" -v t="$t" 'BEGIN { printf "ratio_quivane_over_torch %.2f (target at most 1.5)\n", q / t }'
