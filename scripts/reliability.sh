#!/usr/bin/env bash
# A reliability trial of the quivane executable (not a test: it counts
# outcomes and prints them, and takes a few minutes):
#   kill      kill -9 at random moments during write runs, then the data is
#             checked: every committed run whole, nothing of a killed one
#   truncate  the store file cut at many lengths: refused or intact, never a
#             crash and never a silently empty store
#   damage    bytes of the store file overwritten at random offsets: refused
#             or intact data, never a crash
#   same      copies of one program side by side: no failure, no lost update
#   versions  overlapping runs of two versions of a program: every stored
#             value keeps its fields
#   disk      a small full tmpfs (when one can be mounted): a clear error,
#             earlier commits intact, the next run after space is freed works
#   runaway   endless recursion and String doubling: a caught runtime error
# Usage: scripts/reliability.sh [quivane] [trial...]
#   quivane  the executable (default build/release/bin/quivane)
#   SCALE=n  multiplies the number of trials of each kind (default 1)
# Prints one line per kind: trials and outcomes; exits 1 when any outcome
# is a fault (a crash, lost or wrong data, a silent empty store).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath "${1:-$root/build/release/bin/quivane}")
shift || true
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(kill truncate damage same versions disk runaway)
scale=${SCALE:-1}
export QUIVANE_STORE=64 QUIVANE_CACHE=64
work=$(mktemp -d /tmp/qv_reliability_XXXXXX)
mounted=""
cleanup() {
  [ -n "$mounted" ] && umount -l "$mounted" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
faults=0

# A program whose write runs each add $1 (400) entries to a list, an index
# and a counter, and whose check reads them all back.
entries_program() {
  sed "s/PER/${1:-400}/g" <<'EOF'
type Entry { n: int; text: String; }
var counter: int?;
var log: nodeList<Entry>?;
var names: nodeIndex<String, Entry>?;
@write
fn work(): int {
  if (counter == null) { counter = 0; log = nodeList<Entry>::new(); names = nodeIndex<String, Entry>::new(); }
  var i = 0;
  while (i < PER) {
    counter = counter + 1;
    log!!.add(Entry { n: counter!!, text: "entry ${counter}" });
    names!!.set("name ${counter}", Entry { n: counter!!, text: "named ${counter}" });
    i = i + 1;
  }
  return counter!!;
}
fn check(): String {
  if (counter == null) { return "empty"; }
  var bad = 0;
  var all = 0;
  for (i: int, e: Entry in log!!) {
    all = all + 1;
    if (e.n != all || e.text != "entry ${all}") { bad = bad + 1; }
  }
  var k = 1;
  while (k <= counter!!) {
    var e = names!!.get("name ${k}");
    if (e == null || e!!.n != k || e!!.text != "named ${k}") { bad = bad + 1; }
    k = k + 1;
  }
  if (all != counter || all % PER != 0) { bad = bad + 1; }
  return "${counter} ${bad}";
}
EOF
}

# Runs the check in the current directory; sets `checked` to its output and
# `status` to its exit status.
run_check() {
  checked=$("$exe" run project.qvl check 2>"$work/check.err")
  status=$?
}

report() { printf '%-9s %s\n' "$1" "$2"; }

trial_kill() {
  local d="$work/kill" n=$((100 * scale)) intact=0 bad=0 before after committed=0
  mkdir -p "$d" && cd "$d" && entries_program >project.qvl
  "$exe" run project.qvl work >/dev/null 2>&1
  for ((t = 0; t < n; t++)); do
    run_check
    before=${checked%% *}
    "$exe" run project.qvl work >/dev/null 2>&1 &
    local pid=$!
    sleep "0.$(printf "%03d" $((RANDOM % 250)))"
    kill -9 $pid 2>/dev/null
    wait $pid 2>/dev/null
    run_check
    after=${checked%% *}
    if [ $status -eq 0 ] && [[ "$checked" =~ ^\"[0-9]+\ 0\"$ ]]; then
      intact=$((intact + 1))
      [ "$after" != "$before" ] && committed=$((committed + 1))
    else
      bad=$((bad + 1))
      echo "  kill trial $t: status $status, check $checked $(head -c 300 "$work/check.err")"
    fi
  done
  faults=$((faults + bad))
  report kill "$n kill -9 during write runs: $intact intact ($committed had committed, $((intact - committed)) had not), $bad damaged"
}

# A store of a few committed runs, kept aside as the original.
make_store() {
  mkdir -p "$1" && cd "$1" && entries_program >project.qvl
  for r in 1 2 3; do "$exe" run project.qvl work >/dev/null 2>&1; done
  run_check
  good=$checked
  cp qvdata/store/data.bin "$work/original.bin"
}

# Classifies one run of the check on a changed store: intact, refused (an
# error and an exit status), crash (a signal), empty or wrong data.
classify() {
  run_check
  if [ $status -ge 128 ]; then
    outcome=crash
  elif [ $status -ne 0 ]; then
    outcome=refused
  elif [ "$checked" = "$good" ]; then
    outcome=intact
  elif [ "$checked" = "\"empty\"" ]; then
    outcome=empty
  else
    outcome=wrong
  fi
  # A refused store must be left as it was.
  if [ "$outcome" = refused ] && ! cmp -s qvdata/store/data.bin "$work/changed.bin"; then outcome=touched; fi
}

count_outcomes() {
  local -n counts=$1
  local line=""
  for k in intact refused crash empty wrong touched; do
    [ "${counts[$k]:-0}" -gt 0 ] && line="$line ${counts[$k]} $k,"
  done
  echo "${line%,}"
}

trial_truncate() {
  local d="$work/truncate" size used
  make_store "$d"
  size=$(stat -c %s "$work/original.bin")
  # The pages in use lie in the allocated part of the (sparse) file: half of
  # the cuts fall there.
  used=$(du -B1 "$work/original.bin" | cut -f1)
  local lengths=(0 1 8 100 4095 4096 4097 8192 $((size - 1)) $((size - 4096)) $((size / 2)) $((used - 1)))
  for ((t = 0; t < 30 * scale; t++)); do
    lengths+=($(( (RANDOM * 32768 + RANDOM) % size )) $(( (RANDOM * 32768 + RANDOM) % used )))
  done
  declare -A seen=()
  for len in "${lengths[@]}"; do
    cp "$work/original.bin" qvdata/store/data.bin
    truncate -s "$len" qvdata/store/data.bin
    cp qvdata/store/data.bin "$work/changed.bin"
    classify
    seen[$outcome]=$((${seen[$outcome]:-0} + 1))
    case $outcome in
      crash | empty | touched) faults=$((faults + 1)); echo "  cut at $len: $outcome $(head -c 300 "$work/check.err")" ;;
    esac
  done
  cp "$work/original.bin" qvdata/store/data.bin
  report truncate "${#lengths[@]} cuts of a $size-byte store ($used bytes allocated):$(count_outcomes seen)"
}

trial_damage() {
  local d="$work/damage" size used
  make_store "$d"
  size=$(stat -c %s "$work/original.bin")
  used=$(du -B1 "$work/original.bin" | cut -f1)
  declare -A seen=()
  local n=$((150 * scale))
  for ((t = 0; t < n; t++)); do
    cp "$work/original.bin" qvdata/store/data.bin
    # One to eight bytes of random values at one random offset.
    local at=$(( (RANDOM * 32768 + RANDOM) % used )) len=$((RANDOM % 8 + 1))
    head -c $len /dev/urandom | dd of=qvdata/store/data.bin bs=1 seek=$at conv=notrunc status=none
    cp qvdata/store/data.bin "$work/changed.bin"
    classify
    # A damaged store may be refused or read as it is; only a crash or a
    # silently empty store is a fault here (wrong data is counted apart:
    # bytes of user values carry no checksum).
    seen[$outcome]=$((${seen[$outcome]:-0} + 1))
    case $outcome in
      crash | empty) faults=$((faults + 1)); echo "  $len bytes at $at: $outcome $(head -c 300 "$work/check.err")" ;;
    esac
  done
  cp "$work/original.bin" qvdata/store/data.bin
  report damage "$n stores with 1-8 random bytes at a random offset of the $used allocated bytes:$(count_outcomes seen)"
}

trial_same() {
  local d="$work/same" copies=8 rounds=$((25 * scale))
  mkdir -p "$d" && cd "$d"
  cat >project.qvl <<'EOF'
var counter: int?;
@write
fn main(): int {
  if (counter == null) { counter = 0; }
  counter = counter + 1;
  return counter!!;
}
fn peek(): int? { return counter; }
EOF
  for ((c = 1; c <= copies; c++)); do
    (for ((r = 1; r <= rounds; r++)); do
      "$exe" run >/dev/null 2>"err.$c" || echo "failed $? $(head -c 200 "err.$c")"
    done) >"out.$c" &
  done
  wait
  local failed total
  failed=$(cat out.* | grep -c failed)
  total=$("$exe" run project.qvl peek 2>&1)
  local expected=$((copies * rounds))
  [ "$failed" -ne 0 -o "$total" != "$expected" ] && faults=$((faults + 1))
  report same "$expected runs, $copies copies side by side: $failed failed, counter $total of $expected"
}

trial_versions() {
  local d="$work/versions" rounds=$((10 * scale))
  mkdir -p "$d/v1" "$d/v2" && cd "$d"
  {
    echo 'type T { a: int; }'
    echo 'var items: nodeList<T>?;'
    echo '@write'
    echo 'fn add(): int { if (items == null) { items = nodeList<T>::new(); } items!!.add(T { a: 1 }); return items!!.size(); }'
    for ((i = 0; i < 20000; i++)); do echo "fn filler$i(): String { return \"filler$i\"; }"; done
  } >v1/project.qvl
  cat >v2/project.qvl <<'EOF'
type T { a: int; b: String?; c: float?; }
var items: nodeList<T>?;
@write
fn add(): int {
  if (items == null) { items = nodeList<T>::new(); }
  items!!.add(T { a: 2, b: "bee", c: 3.5 });
  return items!!.size();
}
fn check(): String {
  var all = 0;
  var bad = 0;
  for (i: int, t: T in items!!) {
    all = all + 1;
    if (t.a == 1 && t.b == null && t.c == null) { }
    else if (t.a == 2 && t.b == "bee" && t.c == 3.5) { }
    else if (t.a == 2 && t.b == null && t.c == null) { }
    else { bad = bad + 1; }
  }
  return "${all} ${bad}";
}
EOF
  "$exe" run v1/project.qvl add >/dev/null 2>&1
  local failed=0
  for ((r = 0; r < rounds; r++)); do
    "$exe" run v1/project.qvl add >/dev/null 2>e1 &
    local p1=$!
    sleep "0.$((RANDOM % 4))"
    "$exe" run v2/project.qvl add >/dev/null 2>e2 || failed=$((failed + 1))
    wait $p1 || failed=$((failed + 1))
  done
  local out
  out=$("$exe" run v2/project.qvl check 2>&1)
  [ "$failed" -ne 0 -o "$out" != "\"$((2 * rounds + 1)) 0\"" ] && faults=$((faults + 1))
  report versions "$((2 * rounds)) overlapping runs of two versions: $failed failed; stored values, wrong: $out"
}

trial_disk() {
  local d="$work/disk"
  mkdir -p "$d"
  if ! mount -t tmpfs -o size=4m tmpfs "$d" 2>/dev/null; then
    report disk "skipped: no tmpfs can be mounted here"
    return
  fi
  mounted=$d
  cd "$d" && entries_program 4000 >project.qvl
  local ok=0 failed=0 crash=0 last="" s runs=20
  for ((r = 0; r < runs; r++)); do
    "$exe" run project.qvl work >/dev/null 2>"$work/disk.err"
    s=$?
    if [ $s -eq 0 ]; then
      ok=$((ok + 1))
    elif [ $s -ge 128 ]; then
      crash=$((crash + 1))
    else
      failed=$((failed + 1))
      last="status $s: $(head -1 "$work/disk.err")"
    fi
  done
  run_check
  local full_check=$checked
  # Space is freed: the file system grows, and the next run must work.
  mount -o remount,size=64m "$d"
  "$exe" run project.qvl work >/dev/null 2>&1
  s=$?
  run_check
  cd "$work"
  umount -l "$d" && mounted=""
  local expected="\"$((ok * 4000 + (s == 0 ? 4000 : 0))) 0\""
  [ $crash -ne 0 -o $failed -eq 0 -o $s -ne 0 -o "$checked" != "$expected" ] && faults=$((faults + 1))
  report disk "$runs write runs on a 4 MB tmpfs: $ok committed, $failed failed ($last), $crash crashed; data then: $full_check; after space was freed: run status $s, data $checked"
}

trial_runaway() {
  local d="$work/runaway"
  mkdir -p "$d" && cd "$d"
  cat >project.qvl <<'EOF'
fn deep(n: int): int { return deep(n + 1) + 1; }
fn recursion(): String {
  try { deep(0); } catch (e) { return "caught ${e.code()}"; }
  return "not caught";
}
fn doubling(): String {
  var s = "ab";
  var n = 0;
  try { while (true) { s = s + s; n = n + 1; } } catch (e) { return "caught after ${n}"; }
  return "not caught";
}
fn template(): String {
  var s = "ab";
  var n = 0;
  try { while (true) { s = "${s}${s}"; n = n + 1; } } catch (e) { return "caught after ${n}"; }
  return "not caught";
}
EOF
  local caught=0 n=0 line=""
  for f in recursion doubling template; do
    # The memory of the run is bounded so that the String runs end early:
    # an allocation that fails is a runtime error too.
    local out s
    out=$( (ulimit -v 1500000; "$exe" run project.qvl $f 2>&1) )
    s=$?
    n=$((n + 1))
    case $out in *caught\ *) [ $s -eq 0 ] && caught=$((caught + 1)) ;; esac
    line="$line $f: status $s $out;"
  done
  [ $caught -ne $n ] && faults=$((faults + 1))
  report runaway "$n runaway runs, $caught caught:$line"
}

start=$(date +%s)
for k in "${kinds[@]}"; do
  "trial_$k"
done
echo "faults: $faults ($(($(date +%s) - start)) s)"
[ $faults -eq 0 ]
