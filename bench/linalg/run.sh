#!/usr/bin/env bash
# Runs the tensor linear algebra benchmark (bench_tensor_linalg) and the same
# work in numpy (/usr/bin/python3, python3-numpy), both single-threaded, and
# prints each one's figures and the BLAS library each runs on.
#
# Both sides run on the same class of BLAS: quivane calls OpenBLAS (ILP64,
# serial), and numpy is pointed at Debian's serial OpenBLAS
# (libopenblas0-serial) instead of the reference BLAS it loads by default,
# which is many times slower. scripts/setup.sh installs both.
#
#   bench/linalg/run.sh [RUNS]
#
# Builds bench_tensor_linalg in build/release first.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
runs=${1:-5}
"$repo/scripts/setup.sh"
cmake --build "$repo/build/release" --target bench_tensor_linalg >/dev/null
serial=/usr/lib/x86_64-linux-gnu/openblas-serial
[ -e "$serial/libblas.so.3" ] || { echo "missing $serial (Debian libopenblas0-serial)" >&2; exit 1; }
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
echo "== quivane (tensor linear algebra)"
"$repo/build/release/bench_tensor_linalg" "$runs"
echo "== numpy $(/usr/bin/python3 -c 'import numpy; print(numpy.__version__)')"
LD_LIBRARY_PATH="$serial${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" /usr/bin/python3 "$here/numpy_linalg.py" "$runs"
