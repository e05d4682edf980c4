#!/usr/bin/env bash
# Builds the Linux program and runs the print server on the built-in default: the
# directory spooler with one demo printer. Everything lives under build/demo.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps.sh
cmake --preset linux-release >/dev/null
cmake --build build/linux-release -j "${JOBS:-$(nproc)}" --target spoolgate
demo="$PWD/build/demo"
mkdir -p "$demo/spool/Demo" "$demo/temp"
if [ ! -f "$demo/config.json" ]; then
  cat > "$demo/config.json" <<'JSON'
{
  "printers": [
    {
      "printer_name": "Demo",
      "port": 9100,
      "mode": "auto"
    }
  ],
  "web_port": 8080,
  "language": "en",
  "enable_mdns": false
}
JSON
fi
[ -f "$demo/spool/Demo/printer.txt" ] || printf 'driver=Demo PostScript Printer\nport=FILE:\nemf=1\n' > "$demo/spool/Demo/printer.txt"
cat <<MSG
Spoolgate demo: RAW port 9100 for printer "Demo", setup page on http://127.0.0.1:8080/
  send a job:   printf '%%!PS-Adobe-3.0\nshowpage\n' | nc -q1 127.0.0.1 9100
  it appears:   $demo/spool/Demo/*.prn   (archive copy: $demo/temp/Spoolgate_jobs/)
  config, logs: $demo/config.json, $demo/logs/printer-server.log
Stop with Ctrl+C.
MSG
export SPOOLGATE_HOME="$demo" SPOOLGATE_SPOOL_DIR="$demo/spool" TEMP="$demo/temp"
exec build/linux-release/spoolgate --headless
