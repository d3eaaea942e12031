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
source "$(dirname "$0")/serve_common.sh"
bench_setup wrk nginx curl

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
echo "korvo serve: ${k_ms} ms   nginx: ${n_ms} ms   ratio korvo/nginx: $(ratio "$k_ms" "$n_ms")"

echo "== resident memory =="
start_korvo_serve
nport=$(free_port)
nginx_conf "$nport"
start_nginx "$nport"
curl -s -o /dev/null "http://127.0.0.1:$nport/health"
nginx_pids() { echo "$npid $(pgrep -P "$npid" | tr '\n' ' ')"; }
echo "after start:   korvo serve $(rss_kb "$kpid") KiB   nginx $(rss_kb $(nginx_pids)) KiB"
sleep "$idle"
echo "after ${idle} s idle: korvo serve $(rss_kb "$kpid") KiB   nginx $(rss_kb $(nginx_pids)) KiB"

echo "== requests per second (wrk -t2 -c16 -d10s, keep-alive) =="
body=$(curl -s -H "X-Korvo-Token: $token" "http://127.0.0.1:$kport/korvo/usage")
printf '%s\n' "$body" >"$work/nginx/html/usage"
echo "body: $(printf '%s\n' "$body" | wc -c) bytes, both"
k_rps=$(wrk -t2 -c16 -d10s -H "X-Korvo-Token: $token" "http://127.0.0.1:$kport/korvo/usage" | awk '/Requests\/sec/ {print $2}')
n_rps=$(wrk -t2 -c16 -d10s "http://127.0.0.1:$nport/usage" | awk '/Requests\/sec/ {print $2}')
echo "korvo serve /korvo/usage: ${k_rps} req/s   nginx static: ${n_rps} req/s   ratio korvo/nginx: $(ratio "$k_rps" "$n_rps")"
echo "korvo serve still answers: $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$kport/health")"
