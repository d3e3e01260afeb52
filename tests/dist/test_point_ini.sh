#!/usr/bin/env bash
# scripts/point-ini.sh: a new file, a file whose other lines stay, a file
# without the keys, a file without the section. The addresses in the files
# are text to be replaced: the script only edits files and connects nowhere.
set -euo pipefail
script="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $1" >&2; diff <(od -c "$2") <(od -c "$3") >&2 || true; exit 1; }
check() { # name, input (printf format or "none"), expected
  local f="$dir/$1.ini"
  [ "$2" = none ] || printf "$2" > "$f"
  bash "$script" "$f" 10001
  printf "$3" > "$dir/$1.want"
  cmp -s "$f" "$dir/$1.want" || fail "$1" "$f" "$dir/$1.want"
}
check new none '[Ustawienia]\r\nMasterIP=127.0.0.1\r\nMasterTCPPort=10001\r\n'
check kept '; plant file\r\n[ustawienia]\r\nmasterip = 10.0.0.7\r\nTimeout=5\r\nMASTERTCPPORT=1001\r\n[Inne]\r\nMasterIP=x\r\n' \
  '; plant file\r\n[ustawienia]\r\nMasterIP=127.0.0.1\r\nTimeout=5\r\nMasterTCPPort=10001\r\n[Inne]\r\nMasterIP=x\r\n'
check added '[Ustawienia]\r\nTimeout=5\r\n[Inne]\r\nA=1\r\n' \
  '[Ustawienia]\r\nTimeout=5\r\nMasterIP=127.0.0.1\r\nMasterTCPPort=10001\r\n[Inne]\r\nA=1\r\n'
check section '[Inne]\r\nA=1\r\n' '[Inne]\r\nA=1\r\n[Ustawienia]\r\nMasterIP=127.0.0.1\r\nMasterTCPPort=10001\r\n'
check last '[Ustawienia]\r\nMasterIP=1.2.3.4\r\n' '[Ustawienia]\r\nMasterIP=127.0.0.1\r\nMasterTCPPort=10001\r\n'
echo "5 passed, 0 failed"
