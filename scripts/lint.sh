#!/usr/bin/env bash
# Checks the sources against .clang-format and .clang-tidy. Usage: scripts/lint.sh [BUILD_DIR]
# BUILD_DIR holds the compile database clang-tidy reads (default build-asan). Exits non-zero on
# the first kind of finding; clang-tidy runs two files at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-asan}"
clang_format="${CLANG_FORMAT:-clang-format}"
clang_tidy="${CLANG_TIDY:-clang-tidy-19}"

mapfile -t sources < <(git ls-files 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'bench/*.cc' 'bench/*.h')
"$clang_format" --dry-run -Werror "${sources[@]}"

# Only the files this platform compiles are in the compile database.
mapfile -t units < <(git ls-files 'src/*.cc' 'tests/*.cc' | grep -v '_windows\.cc$')
printf '%s\n' "${units[@]}" | xargs -P 2 -n 8 "$clang_tidy" -p "$build" --quiet
