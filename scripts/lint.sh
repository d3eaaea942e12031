#!/usr/bin/env bash
# Checks the program's sources (src/) against .clang-format and .clang-tidy; any finding fails.
# Usage: scripts/lint.sh [BUILD_DIR]
# BUILD_DIR holds the compile database clang-tidy reads (default build-asan); only the files this
# platform compiles are in it, so the *_windows.cc files get the format check alone.
# clang-tidy runs one process per core.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-asan}"
clang_format="${CLANG_FORMAT:-clang-format}"
clang_tidy="${CLANG_TIDY:-clang-tidy-19}"

if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: $build/compile_commands.json is missing; configure $build with CMake first" >&2
  exit 2
fi

mapfile -t sources < <(git ls-files 'src/*.cc' 'src/*.h')
"$clang_format" --dry-run -Werror "${sources[@]}"

mapfile -t units < <(git ls-files 'src/*.cc' | grep -v '_windows\.cc$')
printf '%s\n' "${units[@]}" |
  xargs -P "$(nproc)" -n 4 "$clang_tidy" -p "$build" --quiet --warnings-as-errors='*'
echo "lint: clang-format and clang-tidy found nothing in ${#sources[@]} files"
