#!/usr/bin/env bash
# Peak memory of read_csv and read_json on large files (whole process, GNU time), against Python
# reading the same file into the same shape, in the same run. Prints each peak and its ratio to
# the file's size.
# Usage: bench/read_memory.sh [path/to/korvo] [csv MB] [json MB]
set -euo pipefail
korvo=$(realpath "${1:-build/korvo}")
csv_mb=${2:-20}
json_mb=${3:-30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" KORVO_PROJECT_DIR="$work/ws"
mkdir -p "$HOME" "$work/ws"

python3 - "$work/ws" "$csv_mb" "$json_mb" <<'PY'
import json, random, sys
folder, csv_mb, json_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(1)
with open(f"{folder}/big.csv", "w") as f:
    f.write("id,name,amount,date,city\n")
    i = 0
    while f.tell() < csv_mb * 1_000_000:
        f.write(f"{i},name {i},{random.random() * 1000:.2f},2024-05-{i % 28 + 1:02d},City{i % 100}\n")
        i += 1
items = []
size = 0
i = 0
while size < json_mb * 1_000_000:
    item = {"id": i, "name": f"item {i}", "tags": ["a", "b", "c"], "price": i * 1.5, "ok": True}
    size += len(json.dumps(item)) + 2
    items.append(item)
    i += 1
with open(f"{folder}/big.json", "w") as f:
    json.dump({"items": items, "meta": {"total": len(items), "source": "bench"}}, f)
PY

# Peak resident memory in KiB of the command.
peak() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }
recipe() {  # operation file [path]
  local extra=""
  [ -n "${3:-}" ] && extra=", \"path\": \"$3\""
  printf '{"workflow_id": "m", "tasks": [{"id": "r", "action_type": "file_op", "target": "%s", "payload": {"operation": "%s"%s}}]}' \
    "$work/ws/$2" "$1" "$extra" > "$work/recipe.json"
  echo "$work/recipe.json"
}
row() {  # label file-bytes korvo-KiB python-KiB
  awk -v l="$1" -v b="$2" -v k="$3" -v p="$4" 'BEGIN {
    printf "%-34s file %6.1f MB   korvo %7.1f MB (%.1fx file)   python %7.1f MB (%.1fx file)\n",
      l, b / 1e6, k * 1024 / 1e6, k * 1024 / b, p * 1024 / 1e6, p * 1024 / b }'
}

csv_bytes=$(stat -c %s "$work/ws/big.csv")
json_bytes=$(stat -c %s "$work/ws/big.json")
k=$(peak "$korvo" run "$(recipe read_csv big.csv)")
p=$(peak python3 -c 'import csv, json, sys; print(json.dumps(list(csv.DictReader(open(sys.argv[1], newline="")))))' "$work/ws/big.csv")
row "read_csv" "$csv_bytes" "$k" "$p"
k=$(peak "$korvo" run "$(recipe read_json big.json)")
p=$(peak python3 -c 'import sys; print(open(sys.argv[1]).read())' "$work/ws/big.json")
row "read_json (whole text)" "$json_bytes" "$k" "$p"
k=$(peak "$korvo" run "$(recipe read_json big.json meta.total)")
p=$(peak python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["meta"]["total"])' "$work/ws/big.json")
row "read_json path meta.total" "$json_bytes" "$k" "$p"
