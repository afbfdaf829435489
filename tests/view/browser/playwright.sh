# shellcheck shell=bash
# Sourced by the scripts that drive the gallery in headless Chromium (run.sh here and
# tests/windows/browser.sh). Sets chromium ($CHROMIUM, or /usr/bin/chromium) and
# defines playwright_ready WORK: node, npm and chromium must be there, and
# playwright-core at the version package-lock.json pins is installed into WORK, again
# only when the lock changed. What is missing ends the script with status 77 (skipped).
playwright_lock_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
chromium=${CHROMIUM:-/usr/bin/chromium}

playwright_ready() {
  local work=$1 tool
  for tool in node npm; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "skipped: $tool not found (Debian: nodejs, npm)"
      exit 77
    fi
  done
  if ! command -v "$chromium" >/dev/null 2>&1; then
    echo "skipped: $chromium not found (Debian: chromium)"
    exit 77
  fi
  mkdir -p "$work"
  if ! cmp -s "$playwright_lock_dir/package-lock.json" "$work/package-lock.json" ||
    [[ ! -d $work/node_modules/playwright-core ]]; then
    cp "$playwright_lock_dir/package.json" "$playwright_lock_dir/package-lock.json" "$work/"
    if ! (cd "$work" && npm ci --no-audit --no-fund --loglevel=error); then
      rm -f "$work/package-lock.json"
      echo "skipped: npm ci could not install playwright-core (no registry?)"
      exit 77
    fi
  fi
}
