#!/usr/bin/env bash
# What the MCP server costs over standard input and output, each figure beside an obvious
# alternative measured in the same run:
#   1. korvo mcp from start to its answer to "initialize" (input ends after that one line, so the
#      process ends right after answering), against `true` and against `cat` echoing the line;
#   2. 1,000 tools/call validate_recipe requests over one session, as requests per second,
#      against `cat` echoing the same 1,000 lines.
# Every answer is checked before anything is timed. Times come from hyperfine (mean after
# warm-up). Usage: bench/mcp_bench.sh [path/to/korvo] [runs]
set -euo pipefail
korvo=$(realpath "${1:-build/korvo}")
runs=${2:-50}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KORVO_PROJECT_DIR="$work/ws" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME" "$KORVO_PROJECT_DIR"
command -v hyperfine > /dev/null || { echo "mcp_bench.sh: hyperfine is needed (scripts/setup.sh)" >&2; exit 1; }

init='{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}'
printf '%s\n' "$init" > "$work/initialize.jsonl"

recipe='{\"workflow_id\":\"note\",\"description\":\"Write a note.\",\"tasks\":[{\"id\":\"write\",\"trigger\":\"manual\",\"action_type\":\"file_op\",\"target\":\"notes/n.txt\",\"payload\":{\"operation\":\"write\",\"content\":\"hello\"}}]}'
{
  printf '%s\n' "$init"
  printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  for i in $(seq 1 1000); do
    printf '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"validate_recipe","arguments":{"recipe_json":"%s"}}}\n' "$i" "$recipe"
  done
} > "$work/calls.jsonl"

# Checks before timing: a failing command would be timed as fast.
answer=$("$korvo" mcp < "$work/initialize.jsonl" 2> "$work/err.txt")
case "$answer" in
  *'"protocolVersion":"2025-06-18"'*) ;;
  *) echo "mcp_bench.sh: no initialize answer: $answer" >&2; cat "$work/err.txt" >&2; exit 1 ;;
esac
"$korvo" mcp < "$work/calls.jsonl" > "$work/answers.jsonl" 2> /dev/null
valid=$(grep -c 'is valid (1 tasks)' "$work/answers.jsonl" || true)
if [ "$valid" != 1000 ]; then
  echo "mcp_bench.sh: expected 1000 valid answers, got $valid" >&2
  head -c 600 "$work/answers.jsonl" >&2
  exit 1
fi

# Through sh -c for the redirections, whose own start hyperfine measures and subtracts.
echo "== korvo mcp: start to the initialize answer ($runs runs each)"
hyperfine --style basic --warmup 5 --runs "$runs" --export-json "$work/start.json" \
  -n "korvo mcp" "$korvo mcp < $work/initialize.jsonl > /dev/null 2>&1" \
  -n "cat (echo the line)" "cat < $work/initialize.jsonl > /dev/null" \
  -n "true" "true < $work/initialize.jsonl > /dev/null"

echo
echo "== 1,000 tools/call validate_recipe over one session"
hyperfine --style basic --warmup 2 --runs "$((runs / 5 > 3 ? runs / 5 : 3))" --export-json "$work/calls.json" \
  -n "korvo mcp" "$korvo mcp < $work/calls.jsonl > /dev/null 2>&1" \
  -n "cat (echo the lines)" "cat < $work/calls.jsonl > /dev/null"

python3 - "$work/start.json" "$work/calls.json" <<'PY'
import json, sys
start = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
calls = {r["command"]: r["mean"] for r in json.load(open(sys.argv[2]))["results"]}
k, c, t = start["korvo mcp"], start["cat (echo the line)"], start["true"]
print()
print(f"start to initialize answer: korvo mcp {k*1000:.2f} ms, cat {c*1000:.2f} ms, true {t*1000:.2f} ms"
      f" (korvo/cat {k/c:.1f}x)")
kc, cc = calls["korvo mcp"], calls["cat (echo the lines)"]
print(f"1,000 validate_recipe calls: korvo mcp {kc*1000:.1f} ms = {1000/kc:,.0f} requests/s"
      f" (start included); cat echoing the lines {cc*1000:.2f} ms (korvo/cat {kc/cc:.0f}x)")
PY
