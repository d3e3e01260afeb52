#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang: libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, coverage on the program's libraries as well, into
# build-fuzz; then runs each target for the given seconds (default 60) from
# its seed corpus (fuzz/corpus/<target>, never written: what a run finds goes
# to build-fuzz/fuzz/work/<target>). A finding fails the run; its input is in
# build-fuzz/fuzz/findings/<target>/ and runs again with
# `build-fuzz/fuzz/<target> <file>`.
#
# TELVARO_FUZZ_WORKERS=n runs n processes of each target at once (default 1);
# TELVARO_FUZZ_TARGETS="a b" runs only those; TELVARO_FUZZ_SANITIZE replaces
# the sanitizer flags (a long run may leave AddressSanitizer out for speed and
# replay its corpus here afterwards); TELVARO_FUZZ_BUILD is the build folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="${TELVARO_FUZZ_BUILD:-$root/build-fuzz}"
workers="${TELVARO_FUZZ_WORKERS:-1}"
sanitize="${TELVARO_FUZZ_SANITIZE:--fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$sanitize -fsanitize=fuzzer-no-link" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >/dev/null
cmake --build "$build" --target fuzz

targets="${TELVARO_FUZZ_TARGETS:-$(cd "$root/fuzz/corpus" && ls)}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/fuzz/lsan.supp}"
export QT_QPA_PLATFORM=offscreen
for target in $targets; do
  work="$build/fuzz/work/$target"
  findings="$build/fuzz/findings/$target"
  mkdir -p "$work" "$findings"
  echo "== $target: $seconds s"
  options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/")
  if [ "$workers" -gt 1 ]; then
    options+=(-fork="$workers" -ignore_crashes=0)
  fi
  (cd "$findings" && "$build/fuzz/$target" "${options[@]}" "$work" "$root/fuzz/corpus/$target")
done
