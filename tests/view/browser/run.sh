#!/usr/bin/env bash
# The gallery in a real browser: writes the fixture archive, starts `zra view` on a free
# port, and drives headless Chromium through playwright-core (gallery.test.cjs). Saves
# the screenshots into DOCS. Exits 77 (skipped) when node, npm or chromium is missing.
#
# Usage: run.sh ZRA FIXTURE_PROGRAM WORKDIR DOCS
set -euo pipefail

zra=$1 fixture=$2 work=$3 docs=$4
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
chromium=${CHROMIUM:-/usr/bin/chromium}

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool not found (Debian: nodejs, npm)"
    exit 77
  fi
done
if [[ ! -x $chromium ]]; then
  echo "skipped: $chromium not found (Debian: chromium)"
  exit 77
fi

mkdir -p "$work"
# playwright-core at the version package-lock.json pins, installed beside the build,
# again only when the lock changed.
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" ||
  [[ ! -d $work/node_modules/playwright-core ]]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  if ! (cd "$work" && npm ci --no-audit --no-fund --loglevel=error); then
    rm -f "$work/package-lock.json"
    echo "skipped: npm ci could not install playwright-core (no registry?)"
    exit 77
  fi
fi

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
