#!/usr/bin/env bash
# Start-up of the quivane executable: an empty `main` in a project built
# once (the run that follows reuses the stored program), beside `lua5.4 -e ''`
# and /bin/true, all run in turn so that a change of load on the machine
# falls on each of them. The row "stored counter" is a main that reads and
# writes one module variable: the same start-up, and opening the store, the
# commit and its sync to disk. Prints the best, the 25th percentile, the
# median and the mean wall time of each in milliseconds, from the spawn of
# the process to its exit (started with posix_spawn by Debian's
# /usr/bin/python3).
#
#   bench/startup.sh [-n RUNS] [-g SECONDS] [-q QUIVANE]
#
# RUNS is 200 by default. With -g, each run starts after a pause of SECONDS
# (a fraction is allowed), as a command typed by hand does: the memory the
# previous runs gave back may have gone back to the host of a virtual machine
# by then, and a run's first touch of fresh memory (above all of 2 MiB pages)
# costs more than in runs that follow one another at once. The quivane
# executable is -q, else $QUIVANE, else build/release/bin/quivane of this
# repository.
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
runs=200
gap=0
qv=${QUIVANE:-$repo/build/release/bin/quivane}

while getopts "n:g:q:h" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    g) gap=$OPTARG ;;
    q) qv=$OPTARG ;;
    *)
      sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'
      exit 2
      ;;
  esac
done

[ -x "$qv" ] || { echo "no quivane executable at $qv" >&2; exit 2; }
lua=$(command -v lua5.4 || true)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/empty" "$work/counter"
printf 'fn main() {\n}\n' >"$work/empty/project.qvl"
printf 'var runs: int?;\n@write\nfn main() {\n  runs = (runs ?? 0) + 1;\n}\n' >"$work/counter/project.qvl"
for p in empty counter; do
  (cd "$work/$p" && "$qv" run >/dev/null) || { echo "the $p project does not run" >&2; exit 1; }
done

# The commands in turn, each started with posix_spawn (a fork of the
# shell would add its own copy of the shell's memory to every figure), its
# output to /dev/null; the wall time of each run from spawn to exit.
/usr/bin/python3 - "$runs" "$qv" "$lua" "$gap" "$work" <<'PY'
import os, sys, time
runs, qv, lua, gap, work = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5]
commands = [("empty main", [qv, "run"], "empty"), ("stored counter", [qv, "run"], "counter"),
            ("lua5.4 -e ''", [lua, "-e", ""] if lua else None, "empty"), ("/bin/true", ["/bin/true"], "empty")]
null = os.open(os.devnull, os.O_WRONLY)
actions = [(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
times = {name: [] for name, _, _ in commands}
for _ in range(runs):
    for name, argv, project in commands:
        if argv is None:
            continue
        os.chdir(os.path.join(work, project))
        if gap > 0:
            time.sleep(gap)
        t0 = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
        os.waitpid(pid, 0)
        times[name].append((time.perf_counter() - t0) * 1000)
print(f"quivane: {qv}")
print(f"{runs} runs each, wall milliseconds" + (f", a pause of {gap:g} s before each run" if gap > 0 else ""))
print()
print(f"{'program':<16} {'best':>9} {'p25':>9} {'median':>9} {'mean':>9}")
for name, _, _ in commands:
    v = sorted(times[name])
    if not v:
        print(f"{name:<16} {'-':>9} {'-':>9} {'-':>9} {'-':>9}")
        continue
    print(f"{name:<16} {v[0]:9.2f} {v[(len(v) - 1) // 4]:9.2f} {v[(len(v) - 1) // 2]:9.2f} {sum(v) / len(v):9.2f}")
PY
