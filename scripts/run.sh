#!/usr/bin/env bash
# Installs what is missing for the program and the simulator, builds those
# two, starts the MASTER simulator on loopback and the program pointed at it.
# Closing the program stops the simulator. The tests and their tools are
# scripts/test.sh's.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
port="${TELVARO_SIM_PORT:-10001}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display: the program needs a desktop session (DISPLAY or WAYLAND_DISPLAY is not set)." >&2
  echo "Run this from a desktop terminal, or under Xvfb: xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi
bash "$root/scripts/deps.sh" --run
bash "$root/scripts/build.sh" --run "$build"

# Points Telvaro.ini at the simulator, keeping every other line of a file
# that is there already.
bash "$root/scripts/point-ini.sh" "$build/app/Telvaro.ini" "$port"

"$build/sim/telvaro-sim" --address 127.0.0.1 --port "$port" --modules 0,1,2,5 --history 600 &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true' EXIT
sleep 0.5
kill -0 "$sim" 2>/dev/null || { echo "the simulator did not start (is port $port taken? set TELVARO_SIM_PORT)" >&2; exit 1; }
echo "Simulator on 127.0.0.1:$port; click \"Połącz\" in the window."
"$build/app/telvaro"
