#!/usr/bin/env bash
# clang-tidy (the checks of .clang-tidy) on the program's own sources, after a
# build (it needs the build's compile commands and generated files). Every
# finding fails the run. The layers' folders are those the configure step
# wrote into <build>/telvaro-layers.txt.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
tidy="$(command -v run-clang-tidy-14 || command -v run-clang-tidy)"
folders="$(sed -n 's/^\([A-Za-z0-9_/]*\):.*/\1/p' "$build/telvaro-layers.txt" | grep -v '^tests/' | paste -sd '|')"
"$tidy" -p "$build" -quiet -j "$(nproc)" "^$root/($folders)/"
