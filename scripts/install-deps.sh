#!/usr/bin/env bash
# Installs what building and testing Spoolgate needs on Debian 12 (with --screenshots also
# what the page screenshot script needs). Quiet, and quick when everything is already there.
set -euo pipefail
packages=(
  build-essential cmake make pkg-config python3
  g++-mingw-w64-x86-64-posix              # the Windows build
  gcc-mingw-w64-i686-posix                # a 32-bit DLL for the PDF library loader's tests
  googletest libgtest-dev libgmock-dev    # tests on both builds
  libicu-dev                              # Traditional to Simplified Chinese on Linux
  libstb-dev                              # picture decoding for label printers on Linux
  libpoppler-private-dev                  # PDF rasterisation on Linux: Poppler's core library and its headers
  libcups2-dev                            # the CUPS spooler of the Linux build
  libcairo2-dev libpango1.0-dev libfontconfig-dev libstb-dev libtiff-dev  # the Linux page printer: PDF, text, pictures
  poppler-utils                           # checking the Linux build's PDF jobs
  zlib1g-dev libz-mingw-w64-dev           # deflate in the driver package ZIPs, both builds
  unzip                                   # tests read the driver packages back
  wine wine64                             # running the Windows tests
  cups cups-daemon cups-client ghostscript  # the end-to-end queue under Wine; gs rasterises PostScript on Linux
  fonts-liberation fonts-wqy-microhei imagemagick  # rendered jobs under Wine: TrueType Latin and CJK fonts, test pictures
  socat netcat-openbsd iproute2 procps    # test peers, namespaces, process checks
  python3-dnslib python3-zeroconf         # decoding and browsing the mDNS announcements
  cups-ipp-utils cups-filters             # IPP tests: ipptool and ippfind; lpadmin -m everywhere
  avahi-daemon avahi-utils                # ippfind browses through an avahi-daemon (run only inside a test's namespace)
  xvfb xauth                              # the desktop window's tests: a display (pixels: imagemagick)
  clang-14 clang libclang-rt-14-dev libfuzzer-14-dev  # scripts/fuzz.sh: libFuzzer, ASan, UBSan
)
# Only for scripts/screenshot-setup-page.sh: a browser (the CJK font is in the list above).
if [ "${1:-}" = "--screenshots" ]; then
  packages+=(chromium)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  # No service starts on installing: an avahi-daemon on this machine's own network would
  # announce it there; the tests start their own inside a network namespace.
  no_start=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    no_start=1
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  [ -z "$no_start" ] || $SUDO rm -f /usr/sbin/policy-rc.d
  if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now avahi-daemon.socket avahi-daemon.service >/dev/null 2>&1 || true
  fi
fi
# A PowerShell grammar for the tests that parse the generated installer (no PowerShell
# runs here). Kept in build/npm-tools, outside the source tree.
npm_tools="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/npm-tools"
if [ ! -d "$npm_tools/node_modules/tree-sitter-powershell" ] || [ ! -d "$npm_tools/node_modules/tree-sitter/build" ]; then
  if ! command -v npm >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
  fi
  echo "installing the PowerShell grammar into $npm_tools"
  mkdir -p "$npm_tools"
  [ -f "$npm_tools/package.json" ] || echo '{"private": true}' > "$npm_tools/package.json"
  (cd "$npm_tools" && npm install --no-audit --no-fund --silent tree-sitter@0.25.0 tree-sitter-powershell@0.26.4 >/dev/null)
fi
