#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs, only those that are missing.
# With --run: only what building and running the program and the simulator
# needs (scripts/run.sh), not the tests', packaging and analysis tools.
set -euo pipefail
# libzstd-dev packs the command log's closed blocks (the library itself comes
# with Qt Core). libqt6sql6-sqlite is the archive's default database; postgresql and
# libqt6sql6-psql the plant's server (the tests start a server of their own);
# libsqlite3-dev the header of the SQLite the driver runs on, whose own calls
# write and read the archive's records on the driver's connection; libpq-dev
# that of libpq, whose COPY writes the plant's rows on Qt's connection.
# desktop-file-utils and appstream validate the installed desktop entry and
# metainfo; dpkg-dev (dpkg-shlibdeps) and file give the Debian package its
# Depends line, lintian checks the package; clang-format runs the
# format-check target, clang-tidy scripts/tidy.sh. libqcustomplot-dev (its Qt 6
# build) draws the trends. qt6-translations-l10n has Qt's own Polish texts
# (qtbase_pl.qm) for the file dialog and the standard buttons. clang and
# libclang-rt-14-dev (libFuzzer and the sanitizers' runtimes) build the fuzz
# targets of scripts/fuzz.sh.
# libsystemd-dev gives the collector service its readiness, watchdog and
# status line (sd_notify); libmosquitto-dev the MQTT client of the publishers;
# pkg-config finds both. mosquitto and mosquitto-clients are the broker the
# tests start of their own, openssl makes their TLS certificates, and systemd
# brings systemd-analyze, which verifies the service's unit.
# The program and the simulator: the compiler and build tools, Qt's
# development files (moc among the tools), the trends' QCustomPlot, SQLite's,
# libpq's and zstd's headers, the archive's drivers (SQLite by default,
# PostgreSQL where a plant keeps its archive on a server) and Qt's Polish texts.
run_packages=(g++ cmake ninja-build qt6-base-dev qt6-base-dev-tools libqt6network6 libqt6widgets6
  libzstd-dev libqt6sql6 libqt6sql6-sqlite libsqlite3-dev libqt6sql6-psql libpq-dev
  libqcustomplot-dev qt6-translations-l10n pkg-config libsystemd-dev libmosquitto-dev)
packages=("${run_packages[@]}" postgresql
  desktop-file-utils appstream dpkg-dev file lintian clang-format clang-tidy
  clang libclang-rt-14-dev mosquitto mosquitto-clients openssl systemd)
# libreoffice-calc-nogui lets tests/archive import the export's CSV into
# LibreOffice Calc in Polish and in English; some 265 MB with what it pulls
# in, so only on request (TELVARO_CALC_TESTS=1); without it the case is skipped.
if [ "${TELVARO_CALC_TESTS:-0}" = 1 ]; then
  packages+=(libreoffice-calc-nogui)
fi
if [ "${1:-}" = "--run" ]; then
  packages=("${run_packages[@]}")
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
