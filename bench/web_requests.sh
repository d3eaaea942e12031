#!/usr/bin/env bash
# 1,000 sequential GETs of a small page from a web server on this computer: through http_request
# steps of one recipe run by korvo, against curl in a shell loop, on the same server in the same
# run. Prints the time per request of each and their ratio.
# Usage: bench/web_requests.sh [path/to/korvo] [requests]
set -euo pipefail
korvo=${1:-build/korvo}
n=${2:-1000}
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/site"
printf '<html><body><p>small page</p></body></html>\n' > "$work/site/page.html"
# A threaded HTTP/1.1 server on a free loopback port, the same for both clients.
cat > "$work/serve.py" <<'PY'
import http.server, socketserver, sys, os
os.chdir(sys.argv[1])
class H(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
s = S(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
PY
python3 "$work/serve.py" "$work/site" > "$work/port" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
url="http://127.0.0.1:$port/page.html"

{
  printf '{"workflow_id": "many_gets", "tasks": ['
  for i in $(seq "$n"); do
    [ "$i" -gt 1 ] && printf ','
    printf '{"id": "get_%d", "action_type": "http_request", "target": "%s"}' "$i" "$url"
  done
  printf ']}\n'
} > "$work/recipe.json"
export KORVO_PROJECT_DIR="$work/ws"

ms() { date +%s%N; }
start=$(ms)
"$korvo" run "$work/recipe.json" > "$work/korvo.out" 2> "$work/korvo.err"
end=$(ms)
korvo_ns=$((end - start))
ok=$(grep -o '"success": *true' "$work/korvo.out" | wc -l)

start=$(ms)
for _ in $(seq "$n"); do curl -s -o /dev/null "$url"; done
end=$(ms)
curl_ns=$((end - start))

awk -v k="$korvo_ns" -v c="$curl_ns" -v n="$n" -v ok="$ok" 'BEGIN {
  printf "korvo, %d http_request steps in one recipe: %.3f ms per request (%d success marks)\n", n, k / n / 1e6, ok
  printf "curl in a shell loop, %d runs:              %.3f ms per request\n", n, c / n / 1e6
  printf "ratio korvo / curl loop: %.2f\n", k / c
}'
