#!/usr/bin/env bash
# Builds the Debian package with CPack into a temporary folder, inspects it
# (its files, its Depends line from the binaries), unpacks it into a temporary
# root and runs both programs from there; lintian, where installed, must report
# no error.
# Usage: test_package.sh <build folder> <version>
set -euo pipefail
build="$1"
version="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb="$work/out/telvaro_${version}-1_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { ls "$work/out"; fail "no package $deb"; }

info="$(dpkg-deb -I "$deb")"
grep -qx " Package: telvaro" <<<"$info" || fail "package name: $info"
grep -qx " Version: ${version}-1" <<<"$info" || fail "package version: $info"
depends="$(grep "^ Depends: " <<<"$info")" || fail "no Depends line: $info"
names="$(sed -E 's/^ Depends: //; s/ \([^)]*\)//g; s/, /\n/g' <<<"$depends")"
for lib in libc6 libstdc++6 libqt6core6 libqt6network6 libqt6widgets6 libqt6sql6-sqlite; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done
# The maintainer scripts are the collector's: its user and systemd's view of
# its unit; its settings file is a conffile.
if dpkg-deb --info "$deb" preinst >/dev/null 2>&1; then fail "the package has a preinst"; fi
for script in postinst prerm postrm; do
  dpkg-deb --info "$deb" "$script" >/dev/null 2>&1 || fail "the package has no $script"
done
grep -q "systemd-sysusers telvaro-collect.conf" <<<"$(dpkg-deb --info "$deb" postinst)" ||
  fail "the postinst does not make the collector's user"
[ "$(dpkg-deb --info "$deb" conffiles)" = "/etc/telvaro/collect.ini" ] ||
  fail "conffiles: $(dpkg-deb --info "$deb" conffiles 2>&1)"

files="$(dpkg-deb -c "$deb" | awk '{print $NF}')"
for f in ./usr/bin/telvaro ./usr/bin/telvaro-sim ./usr/bin/telvaro-collect \
  ./usr/lib/systemd/system/telvaro-collect.service ./usr/lib/sysusers.d/telvaro-collect.conf \
  ./etc/telvaro/collect.ini ./usr/share/man/man1/telvaro-collect.1.gz \
  ./usr/share/applications/telvaro.desktop \
  ./usr/share/icons/hicolor/scalable/apps/telvaro.svg \
  ./usr/share/metainfo/org.telvaro.Telvaro.metainfo.xml \
  ./usr/share/man/man1/telvaro.1.gz ./usr/share/man/man1/telvaro-sim.1.gz \
  ./usr/share/doc/telvaro/copyright ./usr/share/doc/telvaro/changelog.Debian.gz \
  ./usr/share/doc/telvaro/podrecznik.md; do
  grep -qxF "$f" <<<"$files" || fail "the package lacks $f"
done
# Nothing of the build tree or the tests.
stray="$(grep -vE '^\./usr/(bin|share/(applications|icons|metainfo|man|doc)|lib/(systemd/system|sysusers\.d))(/|$)|^\./(etc|etc/telvaro|usr|usr/share|usr/lib|usr/lib/systemd)?/?$|^\./etc/telvaro/collect\.ini$' <<<"$files" || true)"
[ -z "$stray" ] || fail "unexpected files in the package: $stray"

root="$work/root"
dpkg -x "$deb" "$root"
out="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/telvaro" --version)"
[[ "$out" == "telvaro $version (Qt "*")" ]] || fail "telvaro --version printed: $out"
# The package's program, wherever it is unpacked, saves its settings in the
# user's config folder, never beside itself.
out="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_CONFIG_HOME="$work/config" \
  "$root/usr/bin/telvaro" --help)"
grep -qxF "and saves to $work/config/Telvaro/Telvaro.ini" <<<"$out" || fail "telvaro --help printed: $out"
out="$("$root/usr/bin/telvaro-collect" --version)"
[[ "$out" == "telvaro-collect $version (Qt "*")" ]] || fail "telvaro-collect --version printed: $out"
out="$("$root/usr/bin/telvaro-sim" --help)"
[[ "$out" == "Usage: $root/usr/bin/telvaro-sim [options]"* ]] || fail "telvaro-sim --help printed: $out"
# The operator's guide, the text F1 shows, readable without the program.
head -n 1 "$root/usr/share/doc/telvaro/podrecznik.md" | grep -qx "# Podręcznik operatora programu Telvaro" ||
  fail "the package's podrecznik.md is not the operator's guide"

if command -v lintian >/dev/null; then
  report="$(lintian --tag-display-limit 0 "$deb" 2>&1 || true)"
  echo "$report"
  if grep -q "^E: " <<<"$report"; then fail "lintian reports errors"; fi
else
  echo "lintian is not installed: the package is not checked by it"
fi
echo "the package $deb builds, unpacks and runs"
