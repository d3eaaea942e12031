#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Idempotent: when everything is there it installs nothing and never touches the package lists.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  nlohmann-json3-dev libre2-dev libfmt-dev libutf8proc-dev libargon2-dev libssl-dev
  libpoppler-cpp-dev libzip-dev libpugixml-dev libcurl4-openssl-dev libcpp-httplib-dev poppler-utils python3-openpyxl libreoffice-calc-nogui
  ffmpeg xvfb unzip zip  # unzip -t and zip -r check and time the backups
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine time
  clang-19 libclang-rt-19-dev  # libFuzzer for scripts/fuzz.sh
  clang-format clang-tidy-19  # scripts/lint.sh
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The MCP client tests run the official TypeScript SDK client on Node.js. A Node.js from another
# source (one that bundles npm) conflicts with Debian's npm package: the commands are what count.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "setup: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
