#!/usr/bin/env bash
# HTTP benchmark of `quivane serve` with wrk on loopback, keep-alive:
#   (a) an exposed read call returning a small JSON value,
#   (b) a @write call that updates a counter, at 1, 8, 32 and 128
#       connections, next to a plain libmdbx commit loop with the same
#       durability (bench_mdbx_commit): the ratio of write calls/s to
#       commits/s,
#   (c) nginx serving a small static file, for scale.
# Prints requests/s and latency percentiles of each. wrk's percentiles
# count, for an answer that came late, the requests its connection would
# have sent meanwhile: one stall of 100 ms in a 5 s run at 1 connection
# lifts p99 near 100 ms. The commit loop runs as long as each wrk run and
# gives its percentiles counted the same way, and its longest commit: a
# stall of the disk shows there too.
# Usage: bench/server/run.sh [seconds] [connections] [threads]
# (connections and threads of (a) and (c); (b) uses its own levels, with
# at most `threads` threads.)
# The script installs wrk and nginx when they are missing, builds the
# release executable and the commit loop, and runs everything inside a
# private network namespace whose only interface is the loopback one.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-5}
connections=${2:-32}
threads=${3:-2}

if [ -z "${QV_BENCH_NS:-}" ]; then
  need=()
  command -v wrk >/dev/null || need+=(wrk)
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
  if [ ${#need[@]} -ne 0 ]; then
    apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null
  fi
  (cd "$root" && cmake --build build/release -j4 --target quivane bench_mdbx_commit >/dev/null)
  exec unshare -n env QV_BENCH_NS=1 bash "$0" "$@"
fi

ip link set lo up
quivane="$root/build/release/bin/quivane"
work=$(mktemp -d /tmp/qv_bench_server_XXXXXX)
server_pid=
nginx_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/project.qvl" <<'QVL'
var counter: int?;

@expose
@permission("public")
fn hello(): String {
  return "hello";
}

@expose
@write
@permission("public")
fn bump(): int {
  if (counter == null) {
    counter = 0;
  }
  counter = counter!! + 1;
  return counter!!;
}
QVL
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "[]"
wrk.headers["Content-Type"] = "application/json"
LUA

# Requests/s and the latency percentiles of a wrk report.
report() {
  local name=$1 file=$2
  local rps p50 p90 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$file")
  p50=$(awk '$1 == "50%" {print $2}' "$file")
  p90=$(awk '$1 == "90%" {print $2}' "$file")
  p99=$(awk '$1 == "99%" {print $2}' "$file")
  printf '%-34s %12s req/s   p50 %8s   p90 %8s   p99 %8s\n' "$name" "$rps" "$p50" "$p90" "$p99"
  grep -E "Non-2xx|Socket errors" "$file" | sed 's/^/    /' || true
}

port=18080
nginx_port=18081
(cd "$work" && "$quivane" init --root_pass=bench >/dev/null)
(cd "$work" && exec "$quivane" serve --port=$port --keep_alive --log=warn --cache=256 --store=256 \
  >"$work/serve.log" 2>&1) &
server_pid=$!

mkdir -p "$work/www" "$work/nginx"
printf '"hello"' >"$work/www/hello.json"
# nginx's workers run as an unprivileged user: the file must be theirs to read.
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/hello.json"
cat >"$work/nginx/nginx.conf" <<NGX
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
NGX
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!

for _ in $(seq 1 100); do
  if curl -s -o /dev/null "http://127.0.0.1:$nginx_port/hello.json" &&
    curl -s -o /dev/null -X POST "http://127.0.0.1:$port/hello"; then break; fi
  sleep 0.1
done

echo "wrk: $threads threads, $connections connections, ${seconds}s each, keep-alive"
wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$work/post.lua" \
  "http://127.0.0.1:$port/hello" >"$work/read.txt"
report "(a) quivane read call" "$work/read.txt"
commits=$("$root/build/release/bench_mdbx_commit" "${seconds}s" "$work/mdbx")
echo "    $commits"
commit_rate=$(echo "$commits" | awk '{for (i = 2; i <= NF; i++) if ($i ~ /^commits\/s/) print $(i - 1)}')
for c in 1 8 32 128; do
  t=$((threads < c ? threads : c))
  wrk -t"$t" -c"$c" -d"${seconds}s" --latency -s "$work/post.lua" \
    "http://127.0.0.1:$port/bump" >"$work/write_$c.txt"
  report "(b) quivane @write call, $c conn" "$work/write_$c.txt"
  awk -v w="$(awk '/^Requests\/sec:/ {print $2}' "$work/write_$c.txt")" -v m="$commit_rate" \
    'BEGIN { if (m > 0) printf "    %.2fx the commit loop\n", w / m }'
done
wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency \
  "http://127.0.0.1:$nginx_port/hello.json" >"$work/nginx.txt"
report "(c) nginx static file" "$work/nginx.txt"

read_rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/read.txt")
nginx_rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/nginx.txt")
awk -v a="$read_rps" -v c="$nginx_rps" 'BEGIN { if (c > 0) printf "read call rate / nginx static rate: %.0f%%\n", 100 * a / c }'
