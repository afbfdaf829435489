#!/usr/bin/env bash
# zra.exe view under Wine, in headless Chromium on Linux (tests/windows/gallery.cjs),
# on an archive of samples/ whose path is beyond ASCII. Exits 77 (skipped) when node,
# npm, chromium or playwright-core is missing, as tests/view/browser/run.sh does.
#
# Usage: tests/windows/browser.sh ZRA.EXE ZRAPACK WORKDIR   (in a running Wine)
set -euo pipefail

zra_exe="${1:?zra.exe}" zrapack="${2:?the Linux ZraPack}" work="${3:?work folder}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/tests/view/browser/playwright.sh"
playwright_ready "$work"
source "$root/tests/windows/scratch.sh"

cp -r "$root/samples" "$scratch/samples"
mkdir "$scratch/Galerie-é"
(cd "$scratch" && LC_ALL=C "$zrapack" samples "Galerie-é/Brücke.zra" >/dev/null)
entries="$(find "$root/samples" -maxdepth 1 -type f | wc -l)"

LC_ALL=C.UTF-8 ZRA_NO_BROWSER=1 wine64 "$zra_exe" view "Z:${scratch//\//\\}\\Galerie-é\\Brücke.zra" \
  --port 0 >"$scratch/out" 2>"$scratch/err" </dev/null &
server=$!
url=""
for _ in $(seq 1 300); do
  url="$(grep -m1 -o '^http://127.0.0.1:[0-9]*/' "$scratch/out" || true)"
  [[ -n "$url" ]] && break
  kill -0 "$server" 2>/dev/null || fail "zra.exe view ended: $(cat "$scratch/err")"
  sleep 0.1
done
[[ -n "$url" ]] || fail "zra.exe view printed no address"

NODE_PATH="$work/node_modules" timeout 240 node "$root/tests/windows/gallery.cjs" "$url" \
  "$entries" "Brücke.zra" "$chromium"

# Ctrl-C ends it with status 0.
stop_on_ctrl_c
