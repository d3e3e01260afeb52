#!/usr/bin/env bash
# Installs what is missing, builds, starts the MASTER simulator on loopback and
# the program pointed at it. Closing the program stops the simulator.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
port="${TELVARO_SIM_PORT:-10001}"
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh" "$build"

printf '[Ustawienia]\r\nMasterIP=127.0.0.1\r\nMasterTCPPort=%s\r\n' "$port" > "$build/app/Telvaro.ini"

"$build/sim/telvaro-sim" --address 127.0.0.1 --port "$port" --modules 0,1,2,5 --history 600 &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true' EXIT
sleep 0.5
kill -0 "$sim" 2>/dev/null || { echo "the simulator did not start (is port $port taken? set TELVARO_SIM_PORT)" >&2; exit 1; }
echo "Simulator on 127.0.0.1:$port; click \"Połącz\" in the window."
"$build/app/telvaro"
