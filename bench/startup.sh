#!/usr/bin/env bash
# What starting korvo costs: whole-process wall time and peak memory of short commands, each side
# by side in the same run with a shell script doing the same file work (write a line to a file,
# read it back), and the ratio of the two. `korvo version` is also set against an empty C++
# program, the floor for any program linked with the C++ library.
# Times come from hyperfine when installed (mean of many runs after warm-up), else from a loop;
# peak memory (maximum resident set size) from GNU time, the largest of a few runs.
# Usage: bench/startup.sh [path/to/korvo] [runs]
set -euo pipefail
korvo=$(realpath "${1:-build/korvo}")
runs=${2:-300}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KORVO_PROJECT_DIR="$work/ws" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME" "$KORVO_PROJECT_DIR"

# The shell script every row is compared with.
cat > "$work/shell.sh" <<SH
printf '%s\n' hello > "$work/shell-note.txt"
read -r x < "$work/shell-note.txt"
SH

# A recipe that writes a file and reads it back.
cat > "$work/two_steps.json" <<JSON
{"workflow_id": "two", "description": "Write a note and read it back.", "tasks": [
  {"id": "write", "action_type": "file_op", "target": "$work/ws/note.txt",
   "payload": {"operation": "write", "content": "hello"}},
  {"id": "read", "action_type": "file_op", "target": "$work/ws/note.txt",
   "payload": {"operation": "read"}}]}
JSON

# A recipe of 200 steps for validate: writes, reads and notes that use earlier results.
{
  printf '{"workflow_id": "long", "description": "Two hundred steps.", "tasks": [\n'
  for i in $(seq 1 200); do
    case $((i % 3)) in
      1) printf '{"id": "s%d", "action_type": "file_op", "target": "notes/n%d.txt", "payload": {"operation": "write", "content": "line %d"}}' "$i" "$i" "$i" ;;
      2) printf '{"id": "s%d", "action_type": "file_op", "target": "notes/n%d.txt", "payload": {"operation": "read"}}' "$i" "$((i - 1))" ;;
      0) printf '{"id": "s%d", "action_type": "notify", "target": "stdout", "payload": {"message": "{{s%d}} seen"}}' "$i" "$((i - 1))" ;;
    esac
    [ "$i" -lt 200 ] && printf ',\n'
  done
  printf ']}\n'
} > "$work/long.json"

printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' > "$work/initialize.jsonl"

printf 'int main() { return 0; }\n' > "$work/empty.cc"
g++ -O2 -o "$work/empty" "$work/empty.cc"

# Each command must work before it is timed: a failing command would be timed as fast.
check() {
  if ! "$@" > "$work/check.out" 2>&1; then
    echo "startup.sh: this command fails, so it is not timed: $*" >&2
    cat "$work/check.out" >&2
    exit 1
  fi
}
check "$korvo" version
check "$korvo" run "$work/two_steps.json"
[ "$(cat "$work/ws/note.txt")" = hello ] || { echo "startup.sh: the recipe wrote no note" >&2; exit 1; }
check "$korvo" validate "$work/long.json"
grep -q "(200 tasks)" "$work/check.out" || { echo "startup.sh: validate saw $(cat "$work/check.out")" >&2; exit 1; }
check sh "$work/shell.sh"

# Mean wall time in milliseconds of a command line. Run without a shell (-N) unless it redirects
# its input; then through sh -c, whose own start hyperfine measures and subtracts.
mean_ms() {
  if command -v hyperfine > /dev/null; then
    local mode=(-N)
    case $1 in *"<"*) mode=() ;; esac
    hyperfine "${mode[@]}" --style none --warmup 20 --runs "$runs" --export-json "$work/h.json" "$1" > /dev/null 2>&1
    python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][0]["mean"] * 1000))' "$work/h.json"
  else
    local start end
    start=$(date +%s%N)
    for _ in $(seq "$runs"); do sh -c "$1" > /dev/null 2>&1; done
    end=$(date +%s%N)
    awk -v t=$((end - start)) -v n="$runs" 'BEGIN { printf "%.2f\n", t / n / 1e6 }'
  fi
}

# Largest maximum resident set size of five runs, in MiB.
peak_mib() {
  local most=0 kib
  for _ in 1 2 3 4 5; do
    kib=$(/usr/bin/time -f '%M' sh -c "exec $1" 2>&1 > /dev/null | tail -n 1)
    [ "$kib" -gt "$most" ] && most=$kib
  done
  awk -v k="$most" 'BEGIN { printf "%.1f\n", k / 1024 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", a / b }'; }

shell_line="sh $work/shell.sh"
shell_ms=$(mean_ms "$shell_line")
shell_mib=$(peak_mib "$shell_line")

echo "| command | korvo ms | shell script ms | ratio | korvo peak MiB | shell script peak MiB |"
echo "|---|---|---|---|---|---|"
row() {
  local label=$1 line=$2 ms mib
  ms=$(mean_ms "$line")
  mib=$(peak_mib "$line")
  echo "| $label | $ms | $shell_ms | $(ratio "$ms" "$shell_ms") | $mib | $shell_mib |"
  eval "$3=$ms"
}
row "korvo version" "$korvo version" version_ms
row "korvo run (write a file, read it back)" "$korvo run $work/two_steps.json" run_ms
row "korvo validate (200 steps)" "$korvo validate $work/long.json" validate_ms
if "$korvo" mcp < "$work/initialize.jsonl" 2>&1 | grep -q '"id":1'; then
  # Timed through a shell for the redirection, so the shell script is too.
  shell_ms=$(mean_ms "sh $work/shell.sh < /dev/null")
  row "korvo mcp (to its initialize answer)" "$korvo mcp < $work/initialize.jsonl" mcp_ms
else
  echo "| korvo mcp | not in this build yet | | | | |"
fi

empty_ms=$(mean_ms "$work/empty")
echo
echo "korvo version: $version_ms ms; an empty C++ program: $empty_ms ms; ratio $(ratio "$version_ms" "$empty_ms")"
echo "timed with: $(command -v hyperfine > /dev/null && hyperfine --version || echo "a loop of $runs runs")"
