#!/usr/bin/env bash
# Shows every page and dialog of the program against the bundled simulator
# under Xvfb and writes a picture of each into docs/ (PNG, the window alone).
# Needs xvfb, xdotool and imagemagick (apt-get install xvfb xdotool imagemagick).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
out="$root/docs"
display=":${TELVARO_XVFB_DISPLAY:-91}"
port="${TELVARO_SIM_PORT:-10091}"
for tool in Xvfb xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install xvfb xdotool imagemagick)" >&2; exit 1; }
done
[ -x "$build/app/telvaro" ] || bash "$root/scripts/build.sh" "$build"
mkdir -p "$out"
home="$(mktemp -d)"
Xvfb "$display" -screen 0 1024x768x24 >/dev/null 2>&1 &
xvfb=$!
"$build/sim/telvaro-sim" --address 127.0.0.1 --port "$port" --modules 0,1,2,5 --history 600 >/dev/null 2>&1 &
sim=$!
ini="$build/app/Telvaro.ini"
printf '[Ustawienia]\r\nMasterIP=127.0.0.1\r\nMasterTCPPort=%s\r\n' "$port" > "$ini"
cleanup() {
  kill "${app:-}" "$sim" "$xvfb" 2>/dev/null || true
  rm -rf "$home" "$ini"
}
trap cleanup EXIT
sleep 1
DISPLAY="$display" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  "$build/app/telvaro" >/dev/null 2>&1 &
app=$!
sleep 2
export DISPLAY="$display"
window=$(xdotool search --name '^Telvaro$' | head -n 1)
xdotool windowmove "$window" 0 0
sleep 0.3

# The window has no frame under a bare X server: it stands at 0,0, its size
# as the program fixes it.
size=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
shot() {
  import -window root -crop "${2:-$size}+0+0" +repage -colors 48 -define png:compression-level=9 "$out/$1.png"
  echo "wrote docs/$1.png"
}
click() { xdotool mousemove "$1" "$2" click 1; sleep "${3:-0.6}"; }

click 50 46 2.5           # "Połącz": connect and discover
shot konfiguracja
# Alarm limits of four channels, as "Progi alarmowe..." keeps them (the
# limits and the event of their change), so that "Widok / Alarmy" below
# shows what the download and the preview raise; the window reads the
# change at its next poll.
now=$(date +%s%3N)
limits() { # module channel low high high_high priority text
  printf "INSERT INTO telvaro_alarm_limit VALUES ('127.0.0.1:%s', %s, %s, NULL, %s, %s, %s, 0.5, 0, %s, '%s', NULL, 2, NULL, 'operator', %s);\n" \
    "$port" "$1" "$2" "$3" "$4" "$5" "$6" "$7" "$now"
  printf "INSERT INTO telvaro_alarm_event (kind, master, module, channel, level, priority, device_time, station_ms, text, who, station, old_limits, new_limits) VALUES ('limits', '127.0.0.1:%s', %s, %s, '', %s, 0, %s, '%s', 'operator', 'telvaro', '', 'H=%s');\n" \
    "$port" "$1" "$2" "$6" "$now" "$7" "$4"
}
{
  limits 2 2 NULL 60 70 2 'Temperatura suszarni'
  limits 1 2 NULL 60 NULL 3 'Temperatura pieca'
  limits 1 1 5 NULL NULL 2 'Ciśnienie sprężonego powietrza'
  limits 0 0 NULL 75 NULL 4 'Poziom zbiornika'
} | sqlite3 -cmd '.timeout 5000' "$home/data/Telvaro/archiwum.sqlite"
sleep 3.5
click 42 78 0.5           # "Pomiary"
xdotool mousemove 125 438 click --repeat 2 1 key ctrl+a type 1
sleep 3.5
shot pomiary
click 140 78 2.5          # "Podgląd czujników"
xdotool mousemove 125 438 click --repeat 2 1 key ctrl+a type 1
sleep 2.5
shot podglad
click 333 78 0.8          # "Polecenia"
shot polecenia
click 248 78 0.5          # back to "Konfiguracja", which stops the timers
click 75 8 0.4            # "Ustawienia"
click 124 28 0.8          # "Ustawienia sieciowe"
shot ustawienia-sieciowe
xdotool key Escape; sleep 0.4
click 75 8 0.4
click 102 49 1.2          # "Zegar i data"
shot zegar
click 358 231 0.5         # its "Anuluj"
click 75 8 0.4
click 130 70 1.0          # "Archiwum pomiarów..."
shot archiwum
xdotool key Escape; sleep 0.4
click 75 8 0.4
click 120 104 1.2         # "Progi alarmowe..."
shot progi-alarmowe
xdotool key Escape; sleep 0.4
click 75 8 0.4
click 120 128 1.2         # "Publikowanie MQTT..."
shot publikowanie-mqtt
xdotool key Escape; sleep 0.4
# "Trendy": "Pokaż trend" on Slave 1's A1 in the preview (row 1 of
# GridView1), the window at 0,0 in its own size.
click 140 78 2.5          # "Podgląd czujników", refreshing as set above
xdotool mousemove 120 140 click 3; sleep 0.5; xdotool key Down Return; sleep 2
trend=$(xdotool search --name '^Trendy$' | tail -n 1)
xdotool windowmove "$trend" 0 0
sleep 0.5
shot trendy "$(xdotool getwindowgeometry "$trend" | sed -n 's/.*Geometry: //p')"
xdotool windowclose "$trend" 2>/dev/null || xdotool key --window "$trend" Escape
sleep 0.5
# The menu "Ustawienia" open, and the operator's guide (F1).
xdotool windowactivate "$window" 2>/dev/null || true
click 75 8 0.6
shot ustawienia-menu
xdotool key Escape; sleep 0.4
xdotool key --window "$window" F1; sleep 1.5
guide=$(xdotool search --name '^Podręcznik operatora$' | tail -n 1)
xdotool windowmove "$guide" 0 0
sleep 0.5
shot podrecznik "$(xdotool getwindowgeometry "$guide" | sed -n 's/.*Geometry: //p')"
xdotool windowclose "$guide" 2>/dev/null || xdotool key --window "$guide" Escape
sleep 0.5
# "Plik / Podgląd archiwum...": what the window archived above, read back by
# "Pokaż", at 0,0 in its own size.
xdotool windowactivate "$window" 2>/dev/null || true
click 20 8 0.4            # "Plik"
click 60 70 1.5           # "Podgląd archiwum..."
viewer=$(xdotool search --name '^Podgląd archiwum$' | tail -n 1)
xdotool windowmove "$viewer" 0 0
sleep 0.5
click 50 216 2.5          # "Pokaż"
shot podglad-archiwum "$(xdotool getwindowgeometry "$viewer" | sed -n 's/.*Geometry: //p')"
xdotool windowclose "$viewer" 2>/dev/null || xdotool key --window "$viewer" Escape
sleep 0.5
# "Widok / Alarmy": what the limits above raised, at 0,0 in its own size.
xdotool windowactivate "$window" 2>/dev/null || true
click 126 8 0.4           # "Widok"
click 160 70 1.5          # "Alarmy"
alarms=$(xdotool search --name '^Alarmy$' | tail -n 1)
xdotool windowmove "$alarms" 0 0
sleep 0.5
shot alarmy "$(xdotool getwindowgeometry "$alarms" | sed -n 's/.*Geometry: //p')"
