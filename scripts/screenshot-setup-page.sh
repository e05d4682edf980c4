#!/usr/bin/env bash
# Screenshots of the setup page at desktop (1280 px) and phone (390 px) widths, in each
# language and with 0, 3 and 6 sample printers, for checking the page's look by eye.
# Needs Debian's chromium. Nothing leaves the machine: the page is a local file.
#
#   scripts/screenshot-setup-page.sh [OUT_DIR]      (default: build/page-screenshots)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/page-screenshots}"
build="$root/build/page-tools"

"$(dirname "${BASH_SOURCE[0]}")/install-deps.sh" --screenshots

cmake -S "$root" -B "$build" -DSPOOLGATE_TOOLS=ON -DSPOOLGATE_TESTS=OFF >/dev/null
cmake --build "$build" --target render_setup_page -j8 >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

shot() {  # shot PNG WIDTH HEIGHT HTML
  local profile
  profile="$(mktemp -d "$work/profile.XXXXXX")"
  # --no-sandbox only because this runs as root in the build container.
  timeout 120 chromium --headless --disable-gpu --no-sandbox --disable-background-networking \
    --disable-component-update --disable-sync --no-first-run --hide-scrollbars \
    --user-data-dir="$profile" --window-size="$2,$3" --screenshot="$1" "file://$4" >/dev/null 2>&1
  [ -s "$1" ] || { echo "no screenshot for $4" >&2; exit 1; }
}

for lang in en tw zh-cn; do
  for count in 0 3 6; do
    html="$work/setup-$lang-$count.html"
    "$build/render_setup_page" "$html" "$count" "$lang" "$work/language"
    # Heights leave room for the whole page; the background fills the rest.
    shot "$out/setup-$lang-$count-desktop.png" 1280 $((900 + (count + 2) / 3 * 280)) "$html"
    shot "$out/setup-$lang-$count-phone.png" 390 $((1300 + count * 300)) "$html"
  done
done
echo "screenshots in $out"
