#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (in build-fuzz) and runs each one for a
# bounded time, printing how many inputs it ran. Not part of CI: run it by hand.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]   (default 60 s, every target)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
all=(json_repair placeholders conditions docx text pdf_salvage xlsx)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

# libFuzzer ships with clang; Debian 12's clang 14 cannot compile C++23 against g++ 12's library.
cxx=""
for c in clang++-19 clang++-18 clang++-17 clang++-16; do
  if command -v "$c" >/dev/null; then cxx=$c; break; fi
done
if [ -z "$cxx" ]; then
  echo "fuzz: no clang++ 16 or later; install clang-19 and libclang-rt-19-dev" >&2
  exit 1
fi

build=$root/build-fuzz
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DKORVO_FUZZ=ON -DKORVO_TESTS=OFF -DKORVO_BENCH=OFF \
  -DKORVO_STATIC_LIBS=OFF -DKORVO_STATIC_LIBSTDCXX=OFF >/dev/null
nice cmake --build "$build" --target "${targets[@]/%/_fuzz}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Seeds: a few recipes and conditions, and one small Word document and workbook made here.
mkdir -p "$work/seeds"
/usr/bin/python3 - "$work/seeds" <<'PY'
import os, sys, zipfile
out = sys.argv[1]
def put(target, name, data):
    os.makedirs(os.path.join(out, target), exist_ok=True)
    with open(os.path.join(out, target, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
recipe = '{"workflow_id":"w","tasks":[{"id":"a","action_type":"notify","target":"stdout","payload":{"message":"{{b.c}}"}}]}'
put("json_repair", "whole", recipe)
put("json_repair", "cut", recipe[:70])
put("json_repair", "loose", '{workflow_id: "w", tasks: [{"id:"a", target: "C:\\Users\\x.txt",},],}')
put("placeholders", "one", 'Hi {{name}}, {{doc.a.b.2.c}} {{missing or "x"}} {{env.HOME}} {{date}} {{prev_output}}')
put("conditions", "one", '{{price}} <= 80000')
put("conditions", "two", '"{{doc.status}}" == "ok"')
put("text", "one", "name,total\nACME,12.50\n")
put("pdf_salvage", "one", "%PDF-1.4\n1 0 obj <<>> stream\nBT (Hello) Tj ET\nendstream endobj\nxref\n0 1\ntrailer <<>>\nstartxref\n999\n%%EOF\n")
def zipped(parts):
    import io
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        for n, d in parts.items():
            z.writestr(n, d)
    return b.getvalue()
put("docx", "one", zipped({
    "[Content_Types].xml": '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
    "word/document.xml": '<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>Invoice 12</w:t></w:r></w:p></w:body></w:document>'}))
try:
    import openpyxl, io
    wb = openpyxl.Workbook(); ws = wb.active
    ws.append(["Vendor", "Date", "Total"]); ws.append(["ACME", "2024-03-05", 12.5])
    b = io.BytesIO(); wb.save(b); put("xlsx", "one", b.getvalue())
except ImportError:
    pass
PY

for t in "${targets[@]}"; do
  corpus=$work/corpus-$t
  mkdir -p "$corpus"
  if [ -d "$work/seeds/$t" ]; then cp "$work/seeds/$t"/* "$corpus"/; fi
  log=$work/$t.log
  if ! TMPDIR=$work "$build/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 "$corpus" >"$log" 2>&1; then
    echo "$t: FAILED" >&2
    tail -40 "$log" >&2
    exit 1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  echo "$t: $runs runs in ${seconds} s"
done
