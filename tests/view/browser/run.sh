#!/usr/bin/env bash
# The gallery in a real browser: writes the fixture archive, starts `zra view` on a free
# port, and drives headless Chromium through playwright-core (gallery.test.cjs). Saves
# the screenshots into DOCS. Exits 77 (skipped) when node, npm or chromium is missing.
#
# Usage: run.sh ZRA FIXTURE_PROGRAM WORKDIR DOCS
set -euo pipefail

zra=$1 fixture=$2 work=$3 docs=$4
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/view/browser/playwright.sh
source "$here/playwright.sh"
playwright_ready "$work"

archive="$work/gallery.zra"
rm -f "$archive"
"$fixture" "$archive"

out="$work/view.out"
: >"$out"
"$zra" view "$archive" --port 0 >"$out" 2>"$work/view.err" &
server=$!
stop_server() {
  kill -TERM "$server" 2>/dev/null || true
}
trap stop_server EXIT
url=""
for _ in $(seq 1 100); do
  url="$(head -n 1 "$out")"
  [[ -n $url ]] && break
  sleep 0.1
done
if [[ -z $url ]]; then
  echo "FAILED: zra view printed no address" >&2
  cat "$work/view.err" >&2
  exit 1
fi

mkdir -p "$docs"
NODE_PATH="$work/node_modules" node "$here/gallery.test.cjs" "$url" "$zra" "$archive" \
  "$chromium" "$docs"

# The server stops cleanly on SIGTERM.
trap - EXIT
kill -TERM "$server"
status=0
wait "$server" || status=$?
if ((status != 0)); then
  echo "FAILED: zra view exited with status $status after SIGTERM" >&2
  exit 1
fi
echo "browser test passed"
