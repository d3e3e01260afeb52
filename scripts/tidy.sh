#!/usr/bin/env bash
# clang-tidy (the checks of .clang-tidy) on the program's own sources, after a
# build (it needs the build's compile commands and generated files). Every
# finding fails the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
tidy="$(command -v run-clang-tidy-14 || command -v run-clang-tidy)"
"$tidy" -p "$build" -quiet -j "$(nproc)" \
  "^$root/(model|protocol|link|settings|discovery|monitor|config|ui|app|archive|trend|sim)/"
