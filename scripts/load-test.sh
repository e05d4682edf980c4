#!/usr/bin/env bash
# The full load check by hand (not in CI): 10,000 RAW jobs from 64 clients across two
# printers of the native program, every job checked by hash, plus the full-disk, stale-file
# and restart cases. CI runs the same cases with 2,000 jobs from 32 clients.
#   scripts/load-test.sh [--exe PATH] [--runs N] [--jobs N] [--clients N]
# Default program: the release build (built here when missing). Loopback only.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
exe="" runs=1 jobs=10000 clients=64
while [ $# -gt 0 ]; do
  case "$1" in
    --exe) exe="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --clients) clients="$2"; shift 2 ;;
    *) echo "usage: $0 [--exe PATH] [--runs N] [--jobs N] [--clients N]" >&2; exit 2 ;;
  esac
done
if [ -z "$exe" ]; then
  cmake --preset linux-release >/dev/null
  cmake --build build/linux-release -j "${JOBS:-$(nproc)}" --target spoolgate
  exe="$PWD/build/linux-release/spoolgate"
fi
failed=0
for ((i = 1; i <= runs; i++)); do
  echo "run $i of $runs: $jobs jobs from $clients clients"
  if ! SG_LOAD_JOBS="$jobs" SG_LOAD_CLIENTS="$clients" \
      python3 tests/e2e/run_e2e.py tests/e2e/test_load.py --target native --exe "$exe"; then
    failed=$((failed + 1))
  fi
done
echo "$((runs - failed)) of $runs runs passed"
[ "$failed" -eq 0 ]
