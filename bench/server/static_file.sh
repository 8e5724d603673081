#!/usr/bin/env bash
# Static file benchmark on loopback, keep-alive: wrk fetching the same
# file (64 KB unless a size in bytes is given) from `quivane serve
# --webroot` and from nginx.
# Prints requests/s and latency percentiles of both and their ratio.
# Usage: bench/server/static_file.sh [seconds] [connections] [threads] [bytes]
# The script installs wrk and nginx when they are missing, builds the
# release executable, and runs everything inside a private network
# namespace whose only interface is the loopback one.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-5}
connections=${2:-32}
threads=${3:-2}
bytes=${4:-65536}

if [ -z "${QV_BENCH_NS:-}" ]; then
  need=()
  command -v wrk >/dev/null || need+=(wrk)
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
  if [ ${#need[@]} -ne 0 ]; then
    apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null
  fi
  (cd "$root" && cmake --build build/release -j4 --target quivane >/dev/null)
  exec unshare -n env QV_BENCH_NS=1 bash "$0" "$@"
fi

ip link set lo up
quivane="$root/build/release/bin/quivane"
work=$(mktemp -d /tmp/qv_bench_static_XXXXXX)
server_pid=
nginx_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

report() {
  local name=$1 file=$2
  local rps p50 p90 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$file")
  p50=$(awk '$1 == "50%" {print $2}' "$file")
  p90=$(awk '$1 == "90%" {print $2}' "$file")
  p99=$(awk '$1 == "99%" {print $2}' "$file")
  printf '%-28s %12s req/s   p50 %8s   p90 %8s   p99 %8s\n' "$name" "$rps" "$p50" "$p90" "$p99"
  grep -E "Non-2xx|Socket errors" "$file" | sed 's/^/    /' || true
}

port=18090
nginx_port=18091
printf 'fn main() {}\n' >"$work/project.qvl"
mkdir -p "$work/www" "$work/nginx"
head -c "$bytes" /dev/urandom >"$work/www/file.bin"
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/file.bin"

start_server() {
  (cd "$work" && exec "$quivane" serve --port=$port --webroot=www --keep_alive --log=warn --io_workers=3 \
    --cache=64 --store=64 >>"$work/serve.log" 2>&1) &
  server_pid=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.1
  done
  return 1
}

# Anonymous clients may read the web root: the public role gets "web"
# (the anonymous identity is read when the server starts).
(cd "$work" && "$quivane" init --root_pass=bench >/dev/null)
start_server
credentials=$(printf 'root:%s' "$(printf bench | sha256sum | cut -d' ' -f1)" | base64 -w0)
token=$(curl -s -X POST "http://127.0.0.1:$port/runtime::User::login" -d "[\"$credentials\", false]" | tr -d '"')
curl -s -o /dev/null -X POST -H "Authorization: $token" "http://127.0.0.1:$port/runtime::UserRole::set" \
  -d '[{"_type":"runtime.UserRole","name":"public","permissions":["public","web"]}]'
kill "$server_pid" && wait "$server_pid" 2>/dev/null || true
start_server
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/file.bin")
[ "$code" = 200 ] || { echo "quivane does not serve the file anonymously ($code)"; exit 1; }

cat >"$work/nginx/nginx.conf" <<NGX
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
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
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/file.bin" && break
  sleep 0.1
done

echo "wrk: $threads threads, $connections connections, ${seconds}s each, keep-alive, $bytes-byte file"
wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$port/file.bin" >"$work/quivane.txt"
report "quivane --webroot" "$work/quivane.txt"
wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$nginx_port/file.bin" >"$work/nginx.txt"
report "nginx" "$work/nginx.txt"
q=$(awk '/^Requests\/sec:/ {print $2}' "$work/quivane.txt")
n=$(awk '/^Requests\/sec:/ {print $2}' "$work/nginx.txt")
awk -v a="$q" -v c="$n" 'BEGIN { if (c > 0) printf "quivane / nginx: %.0f%%\n", 100 * a / c }'
