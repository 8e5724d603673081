#!/usr/bin/env bash
# Runs the tensor linear algebra benchmark (bench_tensor_linalg) and the same
# work in numpy (/usr/bin/python3, python3-numpy), both single-threaded, and
# prints each one's figures and the BLAS library each runs on.
#
#   bench/linalg/run.sh [RUNS]
#
# Builds bench_tensor_linalg in build/release first.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
runs=${1:-5}
cmake --build "$repo/build/release" --target bench_tensor_linalg >/dev/null
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
echo "== quivane (tensor linear algebra)"
"$repo/build/release/bench_tensor_linalg" "$runs"
echo "== numpy $(/usr/bin/python3 -c 'import numpy; print(numpy.__version__)')"
/usr/bin/python3 "$here/numpy_linalg.py" "$runs"
