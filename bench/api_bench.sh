#!/usr/bin/env bash
# The dashboard's API against the obvious alternatives, in the same run, on 127.0.0.1 only:
#  1. POST /korvo/run of a two-step recipe (two file writes) with wrk, 2 threads and 2
#     connections for 10 s: requests per second and time per run, against nginx serving a static
#     file of the same size as the run's answer with the same wrk settings;
#     and against `korvo run` of the same recipe, one process per run;
#  2. POST /korvo/backup of a recipes folder of 1,000 files (median of 5, through curl) against
#     `zip -r -q` of the same folder (median of 5).
# Usage: bench/api_bench.sh [build/korvo]
set -euo pipefail
korvo=$(realpath "${1:-build/korvo}")
source "$(dirname "$0")/serve_common.sh"
bench_setup wrk nginx zip curl
export KORVO_DESKTOP_DIR="$work/desk"
mkdir -p "$HOME/files" "$work/ws/recipes/personal" "$work/desk"
start_korvo_serve
nport=$(free_port)
nginx_conf "$nport"
start_nginx "$nport"

echo "== POST /korvo/run of a two-step recipe (wrk -t2 -c2 -d10s, keep-alive) =="
recipe=$(printf '{"workflow_id":"bench_two","tasks":[{"id":"a","action_type":"file_op","target":"%s/files/a.txt","payload":{"operation":"write","content":"first"}},{"id":"b","action_type":"file_op","target":"%s/files/b.txt","payload":{"operation":"write","content":"second"}}]}' "$HOME" "$HOME")
printf '%s' "$recipe" >"$work/recipe.json"
answer=$(curl -s -H "X-Korvo-Token: $token" -H 'Content-Type: application/json' --data-binary @"$work/recipe.json" "http://127.0.0.1:$kport/korvo/run")
case "$answer" in *'"success":true'*) ;; *) echo "the run failed: $answer"; exit 1 ;; esac
printf '%s\n' "$answer" >"$work/nginx/html/run"
echo "answer: $(printf '%s\n' "$answer" | wc -c) bytes, both"
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Korvo-Token"] = "$token"
local f = io.open("$work/recipe.json", "rb"); wrk.body = f:read("*a"); f:close()
LUA
wrk -t2 -c2 -d10s --latency -s "$work/post.lua" "http://127.0.0.1:$kport/korvo/run" >"$work/k.txt"
wrk -t2 -c2 -d10s --latency "http://127.0.0.1:$nport/run" >"$work/n.txt"
k_rps=$(awk '/Requests\/sec/ {print $2}' "$work/k.txt"); n_rps=$(awk '/Requests\/sec/ {print $2}' "$work/n.txt")
k_lat=$(awk '/^ +50%/ {print $2}' "$work/k.txt"); n_lat=$(awk '/^ +50%/ {print $2}' "$work/n.txt")
echo "korvo /korvo/run: ${k_rps} req/s, median ${k_lat} per run   nginx static: ${n_rps} req/s, median ${n_lat}"
echo "ratio nginx/korvo in req/s: $(ratio "$n_rps" "$k_rps")"
echo "non-2xx answers from korvo: $(awk '/Non-2xx/ {print $4}' "$work/k.txt")"
# The same run as one program per run, the way a shell script or a scheduler without the server
# would start it.
s=$(date +%s.%N)
for _ in $(seq 50); do "$korvo" run "$work/recipe.json" >/dev/null 2>&1; done
e=$(date +%s.%N)
cli_ms=$(python3 -c "print(f'{($e-$s)*1000/50:.2f}')")
echo "korvo run (one process per run, 50 in a row): ${cli_ms} ms per run"

echo "== backup of 1,000 recipe files (median of 5) =="
python3 - "$work/ws/recipes" <<'PY'
import json, os, sys
root = sys.argv[1]
for i in range(1000):
    folder = os.path.join(root, ["personal", "web", "files", "ai"][i % 4])
    os.makedirs(folder, exist_ok=True)
    task = {"id": "a", "action_type": "notify", "target": "stdout",
            "payload": {"message": "recipe %d says hello " % i + "x" * (i % 700)}}
    json.dump({"workflow_id": "r%d" % i, "description": "Recipe number %d" % i, "tasks": [task]},
              open(os.path.join(folder, "r%04d.json" % i), "w"), indent=2)
PY
k_times=(); z_times=()
for i in 1 2 3 4 5; do
  t=$(curl -s -o "$work/b.json" -w '%{time_total}' -H "X-Korvo-Token: $token" -H 'Content-Type: application/json' --data-binary '{}' "http://127.0.0.1:$kport/korvo/backup")
  grep -q '"files":10[0-9][0-9],' "$work/b.json" || { echo "backup failed: $(cat "$work/b.json")"; exit 1; }
  k_times+=("$(python3 -c "print($t*1000)")")
  rm -f "$work/desk"/*.zip
  s=$(date +%s.%N); (cd "$work/ws" && zip -r -q "$work/z.zip" recipes); e=$(date +%s.%N)
  z_times+=("$(python3 -c "print(($e-$s)*1000)")")
  rm -f "$work/z.zip"
done
k_ms=$(median "${k_times[@]}"); z_ms=$(median "${z_times[@]}")
echo "korvo /korvo/backup: ${k_ms} ms   zip -r: ${z_ms} ms   ratio korvo/zip: $(ratio "$k_ms" "$z_ms")"
