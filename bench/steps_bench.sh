#!/usr/bin/env bash
# Whole-process timings of the loop, transform and script steps against the obvious shell tools,
# each pair in the same run. Usage: bench/steps_bench.sh [path/to/korvo] [files]
set -euo pipefail
korvo=$(realpath "${1:-build/korvo}")
files=${2:-1000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" KORVO_PROJECT_DIR="$work/ws"
# One loop step takes at most 500 files, so the files are spread over folders of 500.
mkdir -p "$HOME/out"
for i in $(seq -w 1 "$files"); do
  part="$HOME/inbox/part$(( (10#$i - 1) / 500 + 1 ))"
  mkdir -p "$part"
  printf 'bill %s\n' "$i" > "$part/f$i.txt"
done

ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t / 1e6 }'; }
# Runs the command once and prints its wall time in nanoseconds.
timed() {
  local start end
  start=$(date +%s%N)
  "$@" > /dev/null 2>&1
  end=$(date +%s%N)
  echo $((end - start))
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1fx", a / b }'; }

# 1. One CSV row per file: a for_each with add_row against awk.
loops=""
for part in "$HOME"/inbox/part*; do
  loops+="${loops:+,}
  {\"id\": \"each_$(basename "$part")\", \"action_type\": \"for_each\", \"target\": \"$part\",
   \"payload\": {\"match\": \"txt\",
   \"steps\": [{\"id\": \"row\", \"action_type\": \"file_op\", \"target\": \"$HOME/out/rows.csv\",
              \"payload\": {\"operation\": \"add_row\", \"headers\": [\"File\", \"Number\"],
                          \"values\": [\"{{item_name}}\", \"{{item_number}}\"]}}]}}"
done
printf '{"workflow_id": "loop", "tasks": [%s]}\n' "$loops" > "$work/loop.json"
sync
t_korvo=$(timed "$korvo" run "$work/loop.json")
rows=$(($(wc -l < "$HOME/out/rows.csv") - 1))
t_awk=$(timed awk 'BEGIN { print "File,Number" } FNR == 1 { n++; f = FILENAME; sub(".*/", "", f); print f "," n }' "$HOME"/inbox/part*/*.txt)
printf '%-44s korvo %8s ms   awk %6s ms   ratio %s (%d rows)\n' "for_each + add_row over $files files" \
  "$(ms "$t_korvo")" "$(ms "$t_awk")" "$(ratio "$t_korvo" "$t_awk")" "$rows"

# 2. A regular-expression replacement over 1 MiB: a transform step against sed.
# (No "| head" to cut it: under pipefail the writer's SIGPIPE would end the script.)
head -c 800000 /dev/urandom | base64 -w 76 > "$HOME/inbox/big.dat"
truncate -s 1048576 "$HOME/inbox/big.dat"
cat > "$work/regex.json" <<JSON
{"workflow_id": "regex", "tasks": [
  {"id": "read", "action_type": "file_op", "target": "$HOME/inbox/big.dat", "payload": {"operation": "read"}},
  {"id": "swap", "action_type": "transform", "payload": {"operation": "regex_replace",
   "pattern": "([A-Z])([0-9]+)", "replacement": "\$2\$1"}},
  {"id": "save", "action_type": "file_op", "target": "$HOME/out/swapped.dat",
   "payload": {"operation": "write", "content": "{{swap}}"}}]}
JSON
t_korvo=$(timed "$korvo" run "$work/regex.json")
t_sed=$(timed sed -E 's/([A-Z])([0-9]+)/\2\1/g' "$HOME/inbox/big.dat")
printf '%-44s korvo %8s ms   sed %6s ms   ratio %s\n' "regex_replace of 1 MiB (read, replace, write)" \
  "$(ms "$t_korvo")" "$(ms "$t_sed")" "$(ratio "$t_korvo" "$t_sed")"
sed -E 's/([A-Z])([0-9]+)/\2\1/g' "$HOME/inbox/big.dat" | cmp -s - "$HOME/out/swapped.dat" &&
  echo "  (same bytes as sed)" || echo "  (DIFFERENT from sed)"

# 3. Starting a program: 100 run_script steps of /bin/true against a shell loop.
steps=""
for i in $(seq 1 100); do
  steps+="${steps:+,}{\"id\": \"t$i\", \"action_type\": \"run_script\", \"target\": \"/bin/true\"}"
done
echo "{\"workflow_id\": \"starts\", \"tasks\": [$steps]}" > "$work/starts.json"
t_korvo=$(KORVO_SCRIPT_WHITELIST=/bin/true timed "$korvo" run "$work/starts.json")
t_empty=$(timed "$korvo" version)
t_sh=$(timed sh -c 'for i in $(seq 100); do /bin/true; done')
per_korvo=$(( (t_korvo - t_empty) / 100 ))
printf '%-44s korvo %8s ms   sh  %6s ms   ratio %s (per start: korvo %s ms, sh %s ms)\n' \
  "run_script /bin/true x100" "$(ms "$t_korvo")" "$(ms "$t_sh")" "$(ratio "$t_korvo" "$t_sh")" \
  "$(ms "$per_korvo")" "$(ms $((t_sh / 100)))"
