#!/usr/bin/env bash
# Configures and builds into the given folder (default: build); further
# arguments go to the configure step (-DTELVARO_WERROR=ON). Everything: the
# program, the simulator, the tests, the benchmarks and the fuzz targets.
# With --run first: the program and the simulator only, as scripts/run.sh
# needs them; a later full build brings the rest back into the same folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
targets=()
tests=ON
if [ "${1:-}" = "--run" ]; then
  shift
  targets=(--target telvaro telvaro-sim)
  tests=OFF
fi
build="${1:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTELVARO_BUILD_TESTS="$tests" "${@:2}"
cmake --build "$build" --parallel "${targets[@]}"
