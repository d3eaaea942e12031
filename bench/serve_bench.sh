#!/usr/bin/env bash
# The dashboard server against nginx, in the same run, on 127.0.0.1 only:
#  1. time from starting the program to its first answer of GET /health (nginx: of a static
#     file), median of 20 starts;
#  2. resident memory after start and after 1 minute idle (nginx: master and worker together);
#  3. requests per second with wrk (2 threads, 16 connections, keep-alive, 10 s) on the guarded
#     small JSON route /korvo/usage with the API token, against nginx serving a static file of
#     the same size.
# Installs wrk and nginx from Debian when missing. Usage: bench/serve_bench.sh [build/korvo] [idle s]
set -euo pipefail
korvo=$(realpath "${1:-build/korvo}")
idle=${2:-60}
if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends wrk nginx >/dev/null
fi
work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" KORVO_PROJECT_DIR="$work/ws"
export KORVO_NO_OPEN_BROWSER=true
unset KORVO_UPDATE_URL
mkdir -p "$HOME" "$work/ws" "$work/nginx/html"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

nginx_conf() {  # port
  cat >"$work/nginx/nginx.conf" <<NGX
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$1;
    root $work/nginx/html;
    default_type application/json;
  }
}
NGX
}

# Median milliseconds from start to the first 200 answer of URL path, over 20 starts.
# $1 label, $2 path, then the command; PORT is substituted in the command.
start_to_first_answer() {
  local label=$1 path=$2
  shift 2
  python3 - "$path" "$@" <<'PY'
import os, socket, statistics, subprocess, sys, time
path, cmd = sys.argv[1], sys.argv[2:]
def free():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
times = []
for _ in range(20):
    port = free()
    argv = [a.replace("PORT", str(port)) for a in cmd]
    if argv[0] == "nginx":
        conf = os.path.join(os.environ["NGINX_DIR"], "nginx.conf")
        text = open(conf).read()
        import re
        open(conf, "w").write(re.sub(r"listen 127\.0\.0\.1:\d+;", f"listen 127.0.0.1:{port};", text))
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    req = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=1)
            s.sendall(req)
            data = s.recv(64)
            s.close()
            if data.startswith(b"HTTP/1.1 200"):
                break
        except OSError:
            pass
        if time.perf_counter() - t0 > 10:
            p.kill(); p.wait()
            raise SystemExit("no answer within 10 s")
        time.sleep(0.0005)
    times.append((time.perf_counter() - t0) * 1000)
    p.terminate(); p.wait()
print(f"{statistics.median(times):.1f}")
PY
}

rss_kb() {  # pids...
  local total=0
  for p in "$@"; do total=$((total + $(awk '/VmRSS/ {print $2}' "/proc/$p/status"))); done
  echo "$total"
}

echo "== start to first answer (median of 20) =="
nginx_conf 1
echo '{"status":"ok"}' >"$work/nginx/html/health"
k_ms=$(start_to_first_answer korvo /health "$korvo" serve --port PORT)
n_ms=$(NGINX_DIR="$work/nginx" start_to_first_answer nginx /health nginx -c "$work/nginx/nginx.conf")
echo "korvo serve: ${k_ms} ms   nginx: ${n_ms} ms   ratio korvo/nginx: $(python3 -c "print(f'{$k_ms/$n_ms:.2f}')")"

echo "== resident memory =="
kport=$(free_port)
"$korvo" serve --port "$kport" 2>"$work/korvo.log" &
kpid=$!
pids+=("$kpid")
nport=$(free_port)
nginx_conf "$nport"
nginx -c "$work/nginx/nginx.conf" &
npid=$!
pids+=("$npid")
for _ in $(seq 200); do
  curl -s -o /dev/null "http://127.0.0.1:$kport/health" && curl -s -o /dev/null "http://127.0.0.1:$nport/health" && break
  sleep 0.05
done
# korvo serve replaced itself with korvo-serve: same process id.
nginx_pids() { echo "$npid $(pgrep -P "$npid" | tr '\n' ' ')"; }
echo "after start:   korvo serve $(rss_kb "$kpid") KiB   nginx $(rss_kb $(nginx_pids)) KiB"
sleep "$idle"
echo "after ${idle} s idle: korvo serve $(rss_kb "$kpid") KiB   nginx $(rss_kb $(nginx_pids)) KiB"

echo "== requests per second (wrk -t2 -c16 -d10s, keep-alive) =="
token=$(head -c 64 "$XDG_CONFIG_HOME/Korvo-Tamsil/api_token")
body=$(curl -s -H "X-Korvo-Token: $token" "http://127.0.0.1:$kport/korvo/usage")
printf '%s\n' "$body" >"$work/nginx/html/usage"
echo "body: $(printf '%s\n' "$body" | wc -c) bytes, both"
k_rps=$(wrk -t2 -c16 -d10s -H "X-Korvo-Token: $token" "http://127.0.0.1:$kport/korvo/usage" | awk '/Requests\/sec/ {print $2}')
n_rps=$(wrk -t2 -c16 -d10s "http://127.0.0.1:$nport/usage" | awk '/Requests\/sec/ {print $2}')
echo "korvo serve /korvo/usage: ${k_rps} req/s   nginx static: ${n_rps} req/s   ratio korvo/nginx: $(python3 -c "print(f'{$k_rps/$n_rps:.2f}')")"
echo "korvo serve still answers: $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$kport/health")"
