#!/usr/bin/env bash
# A 150 MiB file dropped on the dashboard (POST /korvo/upload, one multipart form sent by curl),
# on 127.0.0.1 only, against the obvious alternatives in the same run: nginx storing the same file
# from a WebDAV PUT, and cp of the file on the same disk. Median of 5 each; with the peak memory of
# korvo serve before and after the drops, which shows the form was never held whole in memory.
# Usage: bench/upload_bench.sh [build/korvo]
set -euo pipefail
korvo=$(realpath "${1:-build/korvo}")
source "$(dirname "$0")/serve_common.sh"
bench_setup nginx curl
export KORVO_DESKTOP_DIR="$work/desk" TMPDIR="$work/tmp"
mkdir -p "$work/desk" "$work/tmp" "$work/copies"
chmod 777 "$work/nginx/html"  # the nginx worker stores the PUT files there
peak_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }

head -c $((150 << 20)) /dev/urandom >"$work/scan.pdf"
start_korvo_serve
before=$(peak_kib "$kpid")
nport=$(free_port)
nginx_conf "$nport" "client_max_body_size 200m; location / { dav_methods PUT; }"
start_nginx "$nport"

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
cmp -s "$work/scan.pdf" "$work/nginx/html/scan5.pdf" || { echo "nginx stored something else"; exit 1; }
after=$(peak_kib "$kpid")
k_ms=$(median "${k_times[@]}"); n_ms=$(median "${n_times[@]}"); c_ms=$(median "${c_times[@]}")
echo "== a 150 MiB file, median of 5 =="
echo "korvo /korvo/upload: ${k_ms} ms   nginx WebDAV PUT: ${n_ms} ms   cp: ${c_ms} ms"
echo "ratio korvo/nginx: $(ratio "$k_ms" "$n_ms")   ratio korvo/cp: $(ratio "$k_ms" "$c_ms")"
echo "korvo serve peak memory: $((before / 1024)) MiB before the drops, $((after / 1024)) MiB after"
leftover=$(find "$work/tmp" -type f | wc -l)
echo "temporary files left behind: $leftover"
