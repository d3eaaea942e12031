#!/usr/bin/env bash
# Sets up, builds the test configuration (AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVO_SANITIZE=ON -DKORVO_BENCH=OFF
cmake --build build-asan
# The format and lint checks of src/ read the compile database the build just wrote.
scripts/lint.sh build-asan
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
