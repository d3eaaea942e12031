#!/usr/bin/env bash
# Whole-process time of short korvo commands: the mean over repeated runs, in milliseconds.
# Usage: bench/process_time.sh [path/to/korvo] [runs]
set -euo pipefail
korvo=${1:-build/korvo}
runs=${2:-50}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/two_steps.json" <<'JSON'
{"workflow_id": "two", "tasks": [
  {"id": "a", "action_type": "notify", "target": "stdout", "payload": {"message": "hello"}},
  {"id": "b", "action_type": "notify", "target": "stdout", "payload": {"message": "{{a}} again"}}]}
JSON
export KORVO_PROJECT_DIR="$work/ws"

measure() {
  local label=$1
  shift
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" > /dev/null 2>&1; done
  end=$(date +%s%N)
  awk -v l="$label" -v t=$((end - start)) -v n="$runs" 'BEGIN { printf "%-28s %.2f ms\n", l, t / n / 1e6 }'
}

measure "korvo version" "$korvo" version
measure "korvo run (two steps)" "$korvo" run "$work/two_steps.json"
