#!/usr/bin/env bash
# Configures and builds the whole tree into the given folder (default: build);
# further arguments go to the configure step (-DTELVARO_WERROR=ON).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${@:2}"
cmake --build "$build" --parallel
