#!/usr/bin/env bash
# Runs the statistics and PCA benchmark (bench_ml_statistics: a GaussianND
# learning 1,000,000 rows of 20 features, then PCA) and the same work in
# numpy and scikit-learn (/usr/bin/python3), both single-threaded, and
# prints each one's figures and the BLAS library each runs on.
#
# Both sides run on the same class of BLAS: quivane calls OpenBLAS (ILP64,
# serial), and numpy is pointed at Debian's serial OpenBLAS
# (libopenblas0-serial).
#
#   bench/ml/run.sh [RUNS]
#
# Builds bench_ml_statistics in build/release first.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
runs=${1:-5}
cmake --build "$repo/build/release" --target bench_ml_statistics >/dev/null
serial=/usr/lib/x86_64-linux-gnu/openblas-serial
[ -e "$serial/libblas.so.3" ] || { echo "missing $serial (Debian libopenblas0-serial)" >&2; exit 1; }
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
echo "== quivane (GaussianND and PCA)"
"$repo/build/release/bench_ml_statistics" "$runs"
echo "== numpy and scikit-learn"
LD_LIBRARY_PATH="$serial${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" /usr/bin/python3 "$here/numpy_ml.py" "$runs"
