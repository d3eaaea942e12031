#!/usr/bin/env bash
# Sets up, builds the release configuration (program and benchmarks) and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build
for recipe in examples/*.json; do
  build/korvo validate "$recipe"
done
