#!/usr/bin/env bash
# Configures and builds both builds: build/windows (MinGW-w64) and build/linux (native,
# sanitizers, whose ctest also runs the Windows tests under Wine).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
jobs="${JOBS:-$(nproc)}"
cmake --preset windows >/dev/null
cmake --build build/windows -j "$jobs"
cmake --preset linux >/dev/null
cmake --build build/linux -j "$jobs"
