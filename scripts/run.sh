#!/usr/bin/env bash
# Sets up, builds the release configuration (program and benchmarks) and runs the main job:
# every example recipe is validated, then the daily note recipe runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVO_TESTS=OFF
cmake --build build
for recipe in examples/*.json; do
  build/korvo validate "$recipe"
done
build/korvo run examples/daily_note.json
