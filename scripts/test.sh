#!/usr/bin/env bash
# Sets up, builds the test configuration (AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVO_SANITIZE=ON -DKORVO_BENCH=OFF
cmake --build build-asan
# The format and lint checks read the compile database the build just wrote. Opt-in for now
# (KORVO_LINT=1): clang-tidy still has findings to fix in the tree.
if [ "${KORVO_LINT:-0}" = 1 ]; then scripts/lint.sh build-asan; fi
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
