#!/usr/bin/env bash
# Requests per second and p99 latency of the native program's web listener (GET / and
# GET /api/printers, 16 concurrent connections), side by side in one run with the web
# interface of a private cupsd on loopback; then how both routes scale from 1 to 50
# configured printers (directory spooler); last, GET / on one connection (wrk -t1 -c1) against
# cupsd with keep-alive, p99 beside each.
#
#   bench/web_bench.sh [EXE]      (default build/bench-release/spoolgate)
#   env: DURATION=10s THREADS=4 CONNS=16 REPS=3 PRINTER_COUNTS="1 10 25 50" SINGLE=1 (0: no
#        one-connection round)
#
# The program answers one request per connection (no keep-alive), so wrk reconnects for
# every request; cupsd is measured both with keep-alive and with "Connection: close" (the
# like-for-like figure). Run by hand on an idle machine, never in CI. Loopback only; every
# process started here is ended by its pid; the system CUPS is not touched.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(dirname "$HERE")
EXE=${1:-$REPO/build/bench-release/spoolgate}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
CONNS=${CONNS:-16}
REPS=${REPS:-3}
PRINTER_COUNTS=${PRINTER_COUNTS:-"1 10 25 50"}
SINGLE=${SINGLE:-1}

for tool in wrk cupsd curl python3; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install wrk cups curl)" >&2; exit 1; }
done
[ -x "$EXE" ] || { echo "no program at $EXE: build it first (see bench/README.md)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/sg-web-bench-XXXXXX)
chmod 755 "$WORK"
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

free_ports() {  # N distinct ports below the ephemeral range, bindable now (tests/e2e/ports.py)
    python3 - "$1" "$REPO/tests/e2e" <<'EOF'
import sys
sys.path.insert(0, sys.argv[2])
from helpers import free_ports
print(" ".join(str(p) for p in free_ports(int(sys.argv[1]))))
EOF
}

wait_http() {  # URL: until it answers 200 (30 s)
    local i
    for i in $(seq 300); do
        [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$1" || true)" = 200 ] && return 0
        sleep 0.1
    done
    echo "no answer from $1" >&2
    return 1
}

# wrk --latency output -> "req/s p99_ms errors"
run_wrk() {
    local url=$1; shift
    wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$@" "$url" | awk '
        function ms(v) {
            if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
            if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
            if (v ~ /s$/)  return substr(v, 1, length(v) - 1) * 1000
            return v
        }
        /Requests\/sec:/ { rps = $2 }
        $1 == "99%" { p99 = ms($2) }
        /Socket errors:/ { gsub(",", ""); err += $4 + $6 + $8 + $10 }
        /Non-2xx/ { err += $NF }
        END { printf "%.0f %.3f %d\n", rps, p99, err }'
}

# Median of REPS wrk runs -> "req/s p99_ms errors" (median of each column, errors summed).
measure() {
    local url=$1; shift
    local r out=()
    for r in $(seq "$REPS"); do
        out+=("$(run_wrk "$url" "$@")")
    done
    printf '%s\n' "${out[@]}" | python3 -c '
import statistics, sys
rows = [l.split() for l in sys.stdin if l.strip()]
print(f"{statistics.median(float(r[0]) for r in rows):.0f} {statistics.median(float(r[1]) for r in rows):.3f} "
      f"{sum(int(r[2]) for r in rows)}")'
}

# ---- private cupsd: own ServerRoot, spool, cache, state and logs under $WORK/cups
start_cupsd() {
    local port=$1 d=$WORK/cups
    mkdir -p "$d"/{conf,spool/tmp,cache,state,log}
    cat >"$d/conf/cupsd.conf" <<EOF
Listen 127.0.0.1:$port
WebInterface Yes
Browsing No
LogLevel warn
MaxClients 1024
<Location />
  Order allow,deny
  Allow from 127.0.0.1
</Location>
EOF
    cat >"$d/conf/cups-files.conf" <<EOF
ServerRoot $d/conf
ServerBin /usr/lib/cups
RequestRoot $d/spool
TempDir $d/spool/tmp
CacheDir $d/cache
StateDir $d/state
DataDir /usr/share/cups
DocumentRoot /usr/share/cups/doc-root
AccessLog $d/log/access_log
ErrorLog $d/log/error_log
PageLog $d/log/page_log
SystemGroup root
EOF
    CUPS_SERVERROOT=$d/conf cupsd -f -c "$d/conf/cupsd.conf" -s "$d/conf/cups-files.conf" \
        >"$d/log/cupsd.out" 2>&1 </dev/null &
    CUPSD_PID=$!
    PIDS+=("$CUPSD_PID")
    wait_http "http://127.0.0.1:$port/"
}

stop_pid() {
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    local keep=() p
    for p in "${PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
    PIDS=("${keep[@]}")
}

# ---- the program with N printers, each its own folder in the directory spooler
start_spoolgate() {
    local n=$1 d=$WORK/sg$1 ports web i
    mkdir -p "$d"/{home,spool,temp}
    read -r -a ports <<<"$(free_ports $((n + 1)))"
    web=${ports[$n]}
    {
        printf '{"printers": ['
        for ((i = 0; i < n; i++)); do
            mkdir -p "$d/spool/bench$i"
            printf '%s{"printer_name": "bench%d", "port": %d, "mode": "raw"}' "$([ $i -gt 0 ] && echo ,)" "$i" "${ports[$i]}"
        done
        printf '], "web_port": %d, "language": "en", "enable_lpd": false, "enable_mdns": false}\n' "$web"
    } >"$d/home/config.json"
    SPOOLGATE_HOME=$d/home SPOOLGATE_SPOOL_DIR=$d/spool TEMP=$d/temp TMPDIR=$d/temp \
        "$EXE" --headless --stop-file "$d/home/stop" >"$d/out.log" 2>&1 </dev/null &
    SG_PID=$!
    PIDS+=("$SG_PID")
    SG_PORT=$web
    wait_http "http://127.0.0.1:$web/api/printers"
    local count
    count=$(curl -s "http://127.0.0.1:$web/api/printers" | grep -o '"name"' | wc -l)
    [ "$count" = "$n" ] || { echo "spoolgate lists $count printers, configured $n" >&2; exit 1; }
}

row() { printf '%-44s %10s %10s %7s\n' "$@"; }

read -r CUPS_PORT <<<"$(free_ports 1)"
start_cupsd "$CUPS_PORT"

echo "web bench: wrk -t$THREADS -c$CONNS -d$DURATION --latency, median of $REPS runs; nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
row "target" "req/s" "p99 ms" "errors"
read -r c_rps c_p99 c_err <<<"$(measure "http://127.0.0.1:$CUPS_PORT/")"
row "cupsd GET / (keep-alive)" "$c_rps" "$c_p99" "$c_err"
read -r cc_rps cc_p99 cc_err <<<"$(measure "http://127.0.0.1:$CUPS_PORT/" -H "Connection: close")"
row "cupsd GET / (Connection: close)" "$cc_rps" "$cc_p99" "$cc_err"
stop_pid "$CUPSD_PID"

declare -A RPS P99
for n in $PRINTER_COUNTS; do
    start_spoolgate "$n"
    for path in / /api/printers; do
        read -r rps p99 err <<<"$(measure "http://127.0.0.1:$SG_PORT$path")"
        RPS[$n$path]=$rps
        P99[$n$path]=$p99
        row "spoolgate GET $path, $n printer(s)" "$rps" "$p99" "$err"
    done
    stop_pid "$SG_PID"
done

first=${PRINTER_COUNTS%% *}
echo
python3 - "$c_rps" "$cc_rps" "${RPS[$first/]}" "${RPS[$first/api/printers]}" "$first" <<'EOF'
import sys
keep, close, root, api, n = map(float, sys.argv[1:])
print(f"spoolgate GET / ({n:.0f} printer) / cupsd GET /: {root / keep:.2f} against keep-alive, "
      f"{root / close:.2f} against Connection: close")
print(f"spoolgate GET /api/printers / cupsd GET / (Connection: close): {api / close:.2f}")
EOF

[ "$SINGLE" = 1 ] || exit 0
# One connection: a client that keeps its connection (wrk does) against one that may not.
THREADS=1
CONNS=1
echo
echo "one connection: wrk -t1 -c1 -d$DURATION --latency, median of $REPS runs; load $(cut -d' ' -f1-3 /proc/loadavg)"
row "target" "req/s" "p99 ms" "errors"
start_cupsd "$CUPS_PORT"
read -r k1_rps k1_p99 k1_err <<<"$(measure "http://127.0.0.1:$CUPS_PORT/")"
row "cupsd GET / (keep-alive)" "$k1_rps" "$k1_p99" "$k1_err"
stop_pid "$CUPSD_PID"
start_spoolgate "$first"
read -r s1_rps s1_p99 s1_err <<<"$(measure "http://127.0.0.1:$SG_PORT/")"
row "spoolgate GET /, $first printer(s)" "$s1_rps" "$s1_p99" "$s1_err"
stop_pid "$SG_PID"
python3 - "$k1_rps" "$s1_rps" "$k1_p99" "$s1_p99" <<'EOF'
import sys
keep, root, keep_p99, root_p99 = map(float, sys.argv[1:])
print(f"spoolgate GET / / cupsd GET / on one connection: {root / keep:.2f}; p99 {root_p99:.3f} ms against {keep_p99:.3f} ms")
EOF
