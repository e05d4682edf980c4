#!/usr/bin/env bash
# Runs every test: installs what is missing, builds both builds, prepares Wine and the
# CUPS queues, runs the fuzz targets for a bounded time (scripts/fuzz.sh), then one ctest
# run over native unit tests, the Windows unit tests under Wine and the end-to-end tests
# of both programs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps.sh
start=$(date +%s)
scripts/build.sh
echo "build: $(( $(date +%s) - start )) s"
scripts/wine-prefix
# One wineserver for the whole run, so each Windows test does not start Wine anew.
export WINEPREFIX="$PWD/build/wineprefix" WINEDEBUG=-all WINEARCH=win64
wineserver -p 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT
# Wine's own services (services.exe, winedevice.exe, ...) start with the first program and
# outlive it, keeping its standard handles; started from a test they would hold that test's
# output pipe open and ctest would wait for it until the time-out. Start them here instead.
scripts/wine-run cmd /c exit </dev/null >/dev/null 2>&1 || true
# The fuzz targets, each for a bounded time, before ctest so that its summary stays last.
scripts/fuzz.sh
ctest --test-dir build/linux --output-on-failure -j "${JOBS:-$(nproc)}" "$@"
