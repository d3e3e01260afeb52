#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what an installation
# holds: both programs run from there, the man pages render and name every
# option the programs take, the operator's guide is there, the desktop entry and the metainfo validate (with
# desktop-file-validate and appstreamcli where installed).
# Usage: test_install.sh <build folder> <version>
set -euo pipefail
build="$1"
version="$2"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

expected=(
  bin/telvaro
  bin/telvaro-sim
  bin/telvaro-collect
  lib/systemd/system/telvaro-collect.service
  lib/sysusers.d/telvaro-collect.conf
  etc/telvaro/collect.ini
  share/man/man1/telvaro-collect.1.gz
  share/applications/telvaro.desktop
  share/icons/hicolor/scalable/apps/telvaro.svg
  share/metainfo/org.telvaro.Telvaro.metainfo.xml
  share/man/man1/telvaro.1.gz
  share/man/man1/telvaro-sim.1.gz
  share/doc/telvaro/copyright
  share/doc/telvaro/changelog.Debian.gz
  share/doc/telvaro/podrecznik.md
)
for f in "${expected[@]}"; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
[ -x "$prefix/bin/telvaro" ] && [ -x "$prefix/bin/telvaro-sim" ] && [ -x "$prefix/bin/telvaro-collect" ] ||
  fail "a program is not executable"

# No display: the answers must come without a window.
out="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prefix/bin/telvaro" --version)"
[[ "$out" == "telvaro $version (Qt "*")" ]] || fail "telvaro --version printed: $out"
sim_help="$(env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/telvaro-sim" --help)"
[[ "$sim_help" == "Usage: $prefix/bin/telvaro-sim [options]"* ]] || fail "telvaro-sim --help printed: $sim_help"

collect_version="$(env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/telvaro-collect" --version)"
[[ "$collect_version" == "telvaro-collect $version (Qt "*")" ]] ||
  fail "telvaro-collect --version printed: $collect_version"
collect_help="$(env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/telvaro-collect" --help)"
[[ "$collect_help" == "Usage: telvaro-collect [--config FILE]"* ]] ||
  fail "telvaro-collect --help printed: $collect_help"

# An installed copy keeps its settings in the user's config folder, never in
# its bin folder, whoever runs it (this test may run as root, who could write
# there); the build tree's copy keeps them beside itself. --help tells the
# files of the very copy, and finding them creates nothing.
settings_of() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_CONFIG_HOME="$prefix/config" "$1" --help |
    sed -n 's/^and saves to //p'
}
saved="$(settings_of "$prefix/bin/telvaro")"
[ "$saved" = "$prefix/config/Telvaro/Telvaro.ini" ] || fail "the installed telvaro saves to: $saved"
[ "$(settings_of "$build/app/telvaro")" = "$build/app/Telvaro.ini" ] ||
  fail "the build tree's telvaro saves to: $(settings_of "$build/app/telvaro")"
[ ! -e "$prefix/config" ] || fail "--help made $prefix/config"
[ ! -e "$prefix/bin/Telvaro.ini" ] || fail "Telvaro.ini beside the installed program"

# Every option of the programs is in its man page.
page_text() { gzip -dc "$prefix/share/man/man1/$1.1.gz" | sed 's/\\-/-/g'; }
# (Texts are held in variables: grep -q ending a pipe early would fail it.)
sim_page="$(page_text telvaro-sim)"
for option in $(grep -oE -- '--[a-z][a-z-]*' <<<"$sim_help" | sort -u); do
  grep -qF -- "$option" <<<"$sim_page" || fail "telvaro-sim.1 does not name $option"
done
help="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prefix/bin/telvaro" --help)"
page="$(page_text telvaro)"
for option in $(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
  grep -qF -- "$option" <<<"$page" || fail "telvaro.1 does not name $option"
done
collect_page="$(page_text telvaro-collect)"
for option in $(grep -oE -- '--[a-z][a-z-]*' <<<"$collect_help" | sort -u); do
  grep -qF -- "$option" <<<"$collect_page" || fail "telvaro-collect.1 does not name $option"
done
for name in telvaro telvaro-sim telvaro-collect; do
  grep -q "^\.TH .*\"Telvaro $version\"" <<<"$(page_text "$name")" || fail "$name.1 lacks the version"
  if command -v groff >/dev/null; then
    warnings="$(gzip -dc "$prefix/share/man/man1/$name.1.gz" | groff -man -Tutf8 -ww -z 2>&1)"
    [ -z "$warnings" ] || fail "$name.1: $warnings"
  fi
done
# The man page points to the guide that F1 opens and tells it in short.
for said in 'F1' 'Pomoc / Podr' '/usr/share/doc/telvaro/podrecznik.md' 'Colours'; do
  grep -qF -- "$said" <<<"$page" || fail "telvaro.1 does not say $said"
done
head -n 1 "$prefix/share/doc/telvaro/podrecznik.md" | grep -qx "# Podręcznik operatora programu Telvaro" ||
  fail "the installed podrecznik.md is not the operator's guide"
grep -q "<release version=\"$version\"" "$prefix/share/metainfo/org.telvaro.Telvaro.metainfo.xml" ||
  fail "the metainfo lacks the version"

if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$prefix/share/applications/telvaro.desktop" || fail "desktop-file-validate"
else
  echo "desktop-file-validate is not installed (desktop-file-utils): the desktop entry is not validated"
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$prefix/share/metainfo/org.telvaro.Telvaro.metainfo.xml" ||
    fail "appstreamcli validate"
else
  echo "appstreamcli is not installed (appstream): the metainfo is not validated"
fi
echo "installed and checked in a temporary prefix"
