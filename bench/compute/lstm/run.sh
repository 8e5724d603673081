#!/usr/bin/env bash
# Times one training step of an LSTM (32 inputs, 128 units, 50 steps,
# batches of 64, f32: forward, loss, backward through time, Sgd step) in
# quivane (project.qvl, through the compute engine) and in torch
# (torch_lstm.py, /usr/bin/python3), both single-threaded on the serial
# OpenBLAS, and prints each one's milliseconds per step, the BLAS each runs
# on and the ratio quivane / torch.
#
#   bench/compute/lstm/run.sh [STEPS]
#
# Builds quivane in build/release first.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
steps=${1:-20}
cmake --build "$repo/build/release" --target quivane >/dev/null
serial=/usr/lib/x86_64-linux-gnu/openblas-serial
[ -e "$serial/libblas.so.3" ] || { echo "missing $serial (Debian libopenblas0-serial)" >&2; exit 1; }
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s/var steps = 20;/var steps = $steps;/" "$here/project.qvl" >"$work/project.qvl"
ours=$(cd "$work" && "$repo/build/release/bin/quivane" run)
echo "$ours (BLAS: $(grep '^OPENBLAS64_LIB' "$repo/build/release/CMakeCache.txt" | cut -d= -f2))"
theirs=$(LD_LIBRARY_PATH="$serial${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" /usr/bin/python3 "$here/torch_lstm.py" "$steps")
echo "$theirs"
a=$(echo "$ours" | sed -E 's/.*: ([0-9.]+) ms per step.*/\1/')
b=$(echo "$theirs" | sed -E 's/.*: ([0-9.]+) ms per step.*/\1/')
awk -v a="$a" -v b="$b" 'BEGIN { printf "ratio quivane / torch: %.2f\n", a / b }'
