#!/usr/bin/env bash
# Background-task load of `quivane serve` on loopback, in two rounds of N
# small @write tasks (default 10,000), each adding its number to counters
# in the store:
#   (a) N task calls sent as fast as the keep-alive HTTP connections take
#       them; the history file must then hold every task id exactly once;
#   (b) one task that spawns N sub-tasks, queued together when it returns.
# After each round the store must show that no task was lost and none ran
# twice (count, sum and sum of squares of the numbers). Prints tasks/s.
# Usage: bench/server/tasks.sh [tasks] [connections] [task_workers]
# The script builds the release executable and runs inside a private
# network namespace whose only interface is the loopback one.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tasks=${1:-10000}
connections=${2:-8}
workers=${3:-2}

if [ -z "${QV_BENCH_NS:-}" ]; then
  (cd "$root" && cmake --build build/release -j4 --target quivane >/dev/null)
  exec unshare -n env QV_BENCH_NS=1 bash "$0" "$@"
fi

ip link set lo up
quivane="$root/build/release/bin/quivane"
work=$(mktemp -d /tmp/qv_bench_tasks_XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/project.qvl" <<'QVL'
use runtime;

var count: int?;
var sum: int?;
var squares: int?;

@expose
@write
@permission("public")
task add(n: int) {
  if (count == null) {
    count = 0;
    sum = 0;
    squares = 0;
  }
  count = count!! + 1;
  sum = sum!! + n;
  squares = squares!! + n * n;
}

@expose
@permission("public")
fn totals(): String {
  return "${count} ${sum} ${squares}";
}

@expose
@permission("public")
task fan(n: int) {
  for (var i = 0; i < n; i++) {
    Task::spawn(project::add, [i]);
  }
}
QVL

port=18090
(cd "$work" && "$quivane" init --root_pass=bench >/dev/null)
(cd "$work" && exec "$quivane" serve --port=$port --keep_alive --log=warn --cache=256 --store=512 \
  --task_workers="$workers" --task_pool_capacity=$((tasks + 16)) >"$work/serve.log" 2>&1) &
server_pid=$!
for _ in $(seq 1 100); do
  if curl -s -o /dev/null -X POST "http://127.0.0.1:$port/totals"; then break; fi
  sleep 0.1
done

echo "tasks: $tasks over $connections keep-alive connections, $workers task workers"
/usr/bin/python3 - "$port" "$tasks" "$connections" "$work" <<'PY'
import http.client, struct, sys, threading, time

port, tasks, connections, work = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
failures = []

def post(conn, path, body):
    conn.request("POST", path, body, {"Content-Type": "application/json"})
    r = conn.getresponse()
    return r.status, r.read()

def queue(part):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    for n in range(part, tasks, connections):
        status, body = post(conn, "/add", "[%d]" % n)
        if status != 200:
            failures.append((n, status, body[:200]))
    conn.close()

t0 = time.monotonic()
threads = [threading.Thread(target=queue, args=(i,)) for i in range(connections)]
for t in threads: t.start()
for t in threads: t.join()
t_queued = time.monotonic()
if failures:
    print("refused task calls:", len(failures), failures[:3])
    sys.exit(1)

expected = (tasks, tasks * (tasks - 1) // 2, sum(n * n for n in range(tasks)))
conn = http.client.HTTPConnection("127.0.0.1", port)
history = work + "/qvdata/store/history"
deadline = time.monotonic() + 600
records = b""
while time.monotonic() < deadline:
    with open(history, "rb") as f:
        records = f.read()
    if len(records) >= 32 * tasks:
        break
    time.sleep(0.01)
t_done = time.monotonic()
status, body = post(conn, "/totals", "[]")
got = tuple(int(x) if x != "null" else 0 for x in body.decode().strip('"').split())
ids = [struct.unpack_from("<I", records, i + 4)[0] for i in range(0, len(records), 32)]
statuses = [struct.unpack_from("<I", records, i + 28)[0] for i in range(0, len(records), 32)]
print("(a) task calls queued:    %8.0f tasks/s  (%.2f s)" % (tasks / (t_queued - t0), t_queued - t0))
print("(a) task calls completed: %8.0f tasks/s  (%.2f s from the first call to the last history record)"
      % (tasks / (t_done - t0), t_done - t0))
ok = True
if got != expected:
    print("store totals (count, sum, squares): got %s, expected %s" % (got, expected)); ok = False
if len(ids) != tasks or len(set(ids)) != tasks:
    print("history: %d records, %d distinct task ids, expected %d" % (len(ids), len(set(ids)), tasks)); ok = False
if any(s != 5 for s in statuses):
    print("history: %d tasks did not end well" % sum(1 for s in statuses if s != 5)); ok = False
print("check: every task ran exactly once" if ok else "check: FAILED")
if not ok: sys.exit(1)

# (b) One task spawns them all; the counters go on from round (a).
t0 = time.monotonic()
status, body = post(conn, "/fan", "[%d]" % tasks)
if status != 200:
    print("fan refused:", status, body[:200]); sys.exit(1)
expected = (2 * tasks, 2 * expected[1], 2 * expected[2])
while time.monotonic() < deadline:
    status, body = post(conn, "/totals", "[]")
    got = tuple(int(x) if x != "null" else 0 for x in body.decode().strip('"').split())
    if got[0] >= 2 * tasks:
        break
    time.sleep(0.01)
t_done = time.monotonic()
time.sleep(0.5)  # a task run twice would show in the totals now
status, body = post(conn, "/totals", "[]")
got = tuple(int(x) if x != "null" else 0 for x in body.decode().strip('"').split())
print("(b) spawned sub-tasks completed: %8.0f tasks/s  (%.2f s from the call to the last count)"
      % (tasks / (t_done - t0), t_done - t0))
if got != expected:
    print("store totals (count, sum, squares): got %s, expected %s" % (got, expected)); sys.exit(1)
print("check: every sub-task ran exactly once")
PY
