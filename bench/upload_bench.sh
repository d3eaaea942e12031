#!/usr/bin/env bash
# A 150 MiB file dropped on the dashboard (POST /korvo/upload, one multipart form sent by curl),
# on 127.0.0.1 only, against the obvious alternatives in the same run: nginx storing the same file
# from a WebDAV PUT, and cp of the file on the same disk. Median of 5 each; with the peak memory of
# korvo serve before and after the drops, which shows the form was never held whole in memory.
# Usage: bench/upload_bench.sh [build/korvo]
set -euo pipefail
korvo=$(realpath "${1:-build/korvo}")
for tool in nginx curl; do
  command -v "$tool" >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$tool" >/dev/null
done
work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" KORVO_PROJECT_DIR="$work/ws"
export KORVO_NO_OPEN_BROWSER=true KORVO_DESKTOP_DIR="$work/desk" TMPDIR="$work/tmp"
unset KORVO_UPDATE_URL
mkdir -p "$HOME" "$work/ws/recipes/personal" "$work/desk" "$work/tmp" "$work/nginx/dav" "$work/copies"
chmod 777 "$work/nginx/dav"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
median() { python3 -c 'import statistics,sys; print(f"{statistics.median(float(x) for x in sys.argv[1:]):.1f}")' "$@"; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
peak_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }

head -c $((150 << 20)) /dev/urandom >"$work/scan.pdf"

kport=$(free_port)
"$korvo" serve --port "$kport" 2>"$work/korvo.log" &
kpid=$!
pids+=("$kpid")
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$kport/health" && break; sleep 0.05; done
token=$(head -c 64 "$XDG_CONFIG_HOME/Korvo-Tamsil/api_token")
before=$(peak_kib "$kpid")

nport=$(free_port)
cat >"$work/nginx/nginx.conf" <<NGX
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/dav; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $work/nginx/dav;
    client_max_body_size 200m;
    location / { dav_methods PUT; create_full_put_path on; }
  }
}
NGX
nginx -c "$work/nginx/nginx.conf" &
pids+=("$!")
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$nport/" && break; sleep 0.05; done

k_times=(); n_times=(); c_times=()
for i in 1 2 3 4 5; do
  t=$(curl -s -o "$work/answer.json" -w '%{time_total}' -H "X-Korvo-Token: $token" -H 'X-Korvo-Upload: 1' \
    -F "file=@$work/scan.pdf" "http://127.0.0.1:$kport/korvo/upload")
  grep -q '"paths":\[' "$work/answer.json" || { echo "the drop failed: $(cat "$work/answer.json")"; exit 1; }
  k_times+=("$(python3 -c "print($t*1000)")")
  t=$(curl -s -o /dev/null -w '%{time_total}' -T "$work/scan.pdf" "http://127.0.0.1:$nport/scan$i.pdf")
  n_times+=("$(python3 -c "print($t*1000)")")
  s=$(date +%s.%N); cp "$work/scan.pdf" "$work/copies/scan$i.pdf"; e=$(date +%s.%N)
  c_times+=("$(python3 -c "print(($e-$s)*1000)")")
done
cmp -s "$work/scan.pdf" "$work/desk/Dropped files/scan (5).pdf" || { echo "the saved drop differs from the file"; exit 1; }
cmp -s "$work/scan.pdf" "$work/nginx/dav/scan5.pdf" || { echo "nginx stored something else"; exit 1; }
after=$(peak_kib "$kpid")
k_ms=$(median "${k_times[@]}"); n_ms=$(median "${n_times[@]}"); c_ms=$(median "${c_times[@]}")
echo "== a 150 MiB file, median of 5 =="
echo "korvo /korvo/upload: ${k_ms} ms   nginx WebDAV PUT: ${n_ms} ms   cp: ${c_ms} ms"
echo "ratio korvo/nginx: $(ratio "$k_ms" "$n_ms")   ratio korvo/cp: $(ratio "$k_ms" "$c_ms")"
echo "korvo serve peak memory: $((before / 1024)) MiB before the drops, $((after / 1024)) MiB after"
leftover=$(find "$work/tmp" -type f | wc -l)
echo "temporary files left behind: $leftover"
