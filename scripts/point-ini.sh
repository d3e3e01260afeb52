#!/usr/bin/env bash
# point-ini.sh FILE PORT: points the settings file at a MASTER on 127.0.0.1:PORT.
# An existing file keeps every other line byte for byte: MasterIP and
# MasterTCPPort of [Ustawienia] (names without regard to case) are set in
# place, or added at the end of that section, which is added when missing.
set -euo pipefail
ini="$1"
port="$2"
if [ ! -f "$ini" ]; then
  printf '[Ustawienia]\r\nMasterIP=127.0.0.1\r\nMasterTCPPort=%s\r\n' "$port" > "$ini"
  exit 0
fi
awk -v ip=127.0.0.1 -v port="$port" '
  function trim(s) { gsub(/^[ \t]+|[ \t\r]+$/, "", s); return s }
  function rest() {
    if (!ipDone) printf "MasterIP=%s\r\n", ip
    if (!portDone) printf "MasterTCPPort=%s\r\n", port
    ipDone = portDone = 1
  }
  /^[ \t]*\[/ {
    if (inSection) rest()
    inSection = (tolower(trim($0)) == "[ustawienia]")
    if (inSection) found = 1
    print
    next
  }
  inSection && index($0, "=") > 0 {
    key = tolower(trim(substr($0, 1, index($0, "=") - 1)))
    if (key == "masterip") { if (!ipDone) printf "MasterIP=%s\r\n", ip; ipDone = 1; next }
    if (key == "mastertcpport") { if (!portDone) printf "MasterTCPPort=%s\r\n", port; portDone = 1; next }
  }
  { print }
  END {
    if (!found) printf "[Ustawienia]\r\n"
    if (inSection || !found) rest()
  }' "$ini" > "$ini.new"
# In place, so the file keeps its owner and mode.
cat "$ini.new" > "$ini"
rm -f "$ini.new"
