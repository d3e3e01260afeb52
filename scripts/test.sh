#!/usr/bin/env bash
# Installs what is missing, builds everything (warnings are errors) and runs
# every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh" "$build" -DTELVARO_WERROR=ON
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
