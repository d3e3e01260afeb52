#!/usr/bin/env bash
# The collector's service as an installation holds it: the unit passes
# `systemd-analyze verify` (no word from it at all, since it tells a line it
# cannot parse and still succeeds), with the installed program and man page in
# place of /usr/bin and /usr/share/man; its user is made by systemd-sysusers
# in a temporary root. Skipped (exit 77) with the reason where the check
# cannot run: no systemd-analyze, or one that cannot verify even a plain unit
# (systemd not PID 1 and no manager to load units with).
# Usage: test_collect_unit.sh <build folder>
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
unit="$prefix/lib/systemd/system/telvaro-collect.service"
[ -f "$unit" ] || fail "the unit is not installed"

# What the service promises, line by line.
for line in 'Type=notify' 'WatchdogSec=30' 'Restart=on-failure' 'User=telvaro-collect' \
  'StateDirectory=telvaro-collect' 'ExecStart=/usr/bin/telvaro-collect --config /etc/telvaro/collect.ini' \
  'ExecReload=/bin/kill -HUP $MAINPID' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
  'ProtectHome=yes' 'PrivateTmp=yes' 'WantedBy=multi-user.target'; do
  grep -qxF -- "$line" "$unit" || fail "the unit lacks $line"
done
grep -q '^DynamicUser=' "$unit" && fail "the unit has DynamicUser= (the archive must outlive the user)"
[ -f "$prefix/etc/telvaro/collect.ini" ] || fail "the example settings are not installed"

command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (systemd)"
pid1="$(ps -p 1 -o comm= 2>/dev/null || echo unknown)"
mkdir -p "$work/probe"
printf '[Service]\nType=oneshot\nExecStart=/bin/true\n' >"$work/probe/telvaro-probe.service"
if ! probe="$(systemd-analyze verify --man=no "$work/probe/telvaro-probe.service" 2>&1)" || [ -n "$probe" ]; then
  skip "systemd-analyze cannot verify a plain unit here (PID 1 is $pid1): $probe"
fi

mkdir -p "$work/unit"
sed "s|/usr/bin/telvaro-collect|$prefix/bin/telvaro-collect|" "$unit" >"$work/unit/telvaro-collect.service"
said="$(MANPATH="$prefix/share/man" systemd-analyze verify "$work/unit/telvaro-collect.service" 2>&1)" ||
  fail "systemd-analyze verify: $said"
[ -z "$said" ] || fail "systemd-analyze verify: $said"

if command -v systemd-sysusers >/dev/null; then
  mkdir -p "$work/root/etc"
  systemd-sysusers --root="$work/root" "$prefix/lib/sysusers.d/telvaro-collect.conf" >/dev/null 2>&1 ||
    fail "systemd-sysusers refuses telvaro-collect.conf"
  grep -q '^telvaro-collect:x:[0-9]*:[0-9]*:[^:]*:/var/lib/telvaro-collect:' "$work/root/etc/passwd" ||
    fail "no user telvaro-collect with its home in the state folder: $(cat "$work/root/etc/passwd")"
else
  echo "systemd-sysusers is not installed: the user's file is not tried"
fi
echo "the unit verifies (PID 1 is $pid1) and its user is made"
