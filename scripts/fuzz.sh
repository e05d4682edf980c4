#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (ASan and UBSan, every finding
# fatal) in build/fuzz and runs each for a bounded time from its seed corpus.
#   scripts/fuzz.sh [target ...]      (default: all)
#   env: FUZZ_SECONDS=20 per target (0 skips everything); FUZZ_BUILD_ONLY=1 builds only
# New inputs found during a run go to build/fuzz/corpus/<target>, not into the repo; a
# crash leaves its input in build/fuzz/findings/ and makes the script fail. Copy such an
# input into the target's tests/fuzz/<target>/corpus and into a unit test as a regression.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds="${FUZZ_SECONDS:-20}"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(http_request print_query config language_file payload picture pwg_raster urf ipp_message mdns_packet)

[ "$seconds" = 0 ] && { echo "fuzz: skipped (FUZZ_SECONDS=0)"; exit 0; }
mkdir -p build/fuzz
if ! { cmake -S tests/fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ &&
       cmake --build build/fuzz -j "${JOBS:-$(nproc)}"; } >build/fuzz/build.log 2>&1; then
    tail -40 build/fuzz/build.log >&2
    echo "fuzz: the build failed (build/fuzz/build.log)" >&2
    exit 1
fi
[ "${FUZZ_BUILD_ONLY:-0}" = 1 ] && exit 0

mkdir -p build/fuzz/findings
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
status=0
for t in "${targets[@]}"; do
    work="build/fuzz/corpus/$t"
    mkdir -p "$work"
    extra=()
    # The reader's head limit is 64 KiB: inputs must be able to pass it.
    [ "$t" = http_request ] && extra+=(-max_len=70000)
    log="build/fuzz/$t.log"
    if build/fuzz/fuzz_"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="build/fuzz/findings/$t-" "${extra[@]}" "$work" "tests/fuzz/$t/corpus" >"$log" 2>&1; then
        echo "fuzz $t: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') inputs in ${seconds} s, no finding"
    else
        echo "fuzz $t: FINDING (see $log and build/fuzz/findings/)" >&2
        tail -40 "$log" >&2
        status=1
    fi
done
exit $status
