#!/usr/bin/env bash
# One training step (forward, backward, optimizer step) of a dense network
# 256-512-512-10 with relu and a squared-error loss, batch 128, in f32 and
# f64: through the language (project.qvl, a ComputeModel run by a
# ComputeEngine) against the same network in torch (torch_mlp.py under
# /usr/bin/python3). Prints each side's best time per step, the ratio
# quivane / torch and the BLAS library each side runs on.
#
# Both sides run single-threaded on serial OpenBLAS: quivane on its ILP64
# OpenBLAS, torch pointed at Debian's serial OpenBLAS (libopenblas0-serial)
# with torch.set_num_threads(1).
#
#   bench/compute/mlp/run.sh [-s STEPS] [-r ROUNDS] [-a] [-q QUIVANE]
#
# The figures are the best of ROUNDS rounds (default 5) of STEPS steps
# (default 50). The optimizer is Sgd (learning rate 0.01), or Adam with -a
# (learning rate 0.001, the declared defaults otherwise). The quivane
# executable is -q, else $QUIVANE, else build/release/bin/quivane of this
# repository.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
steps=50
rounds=5
optimizer=sgd
adam=false
qv=${QUIVANE:-$repo/build/release/bin/quivane}

while getopts "s:r:aq:h" opt; do
  case $opt in
    s) steps=$OPTARG ;;
    r) rounds=$OPTARG ;;
    a) optimizer=adam adam=true ;;
    q) qv=$OPTARG ;;
    *)
      sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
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
sed -e "s/^fn steps(): int { return [0-9]*; }/fn steps(): int { return $steps; }/" \
    -e "s/^fn rounds(): int { return [0-9]*; }/fn rounds(): int { return $rounds; }/" \
    -e "s/^fn adam(): bool { return [a-z]*; }/fn adam(): bool { return $adam; }/" "$here/project.qvl" >"$work/project.qvl"

echo "== quivane ($optimizer, $steps steps, best of $rounds rounds)"
# The loader's trace names the BLAS library the program opens.
(cd "$work" && LD_DEBUG=files "$qv" run project.qvl >"$work/quivane.out" 2>"$work/loader.log") || {
  cat "$work/quivane.out" "$work/loader.log" >&2
  exit 1
}
cat "$work/quivane.out"
grep -o 'file=[^ ]*blas[^ ]*' "$work/loader.log" | sort -u | sed 's/^file=/quivane blas: /'

echo "== torch ($optimizer, $steps steps, best of $rounds rounds)"
LD_LIBRARY_PATH="$serial${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" /usr/bin/python3 "$here/torch_mlp.py" "$steps" "$rounds" "$optimizer" |
  tee "$work/torch.out"

echo "== quivane / torch time per step"
for t in f32 f64; do
  q=$(sed -n "s/^quivane $t: \([0-9.e+-]*\) us.*/\1/p" "$work/quivane.out")
  p=$(sed -n "s/^torch $t: \([0-9.e+-]*\) us.*/\1/p" "$work/torch.out")
  awk -v t="$t" -v q="$q" -v p="$p" 'BEGIN { printf "%s: %.2fx (quivane %.1f us, torch %.1f us)\n", t, q / p, q, p }'
done
