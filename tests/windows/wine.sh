#!/usr/bin/env bash
# Starts or stops the Wine that the end-to-end tests run the Windows programs under:
# one wineserver in the prefix $WINEPREFIX, kept for the whole test run.
#
#   start  makes the prefix once (wineboot), starts a persistent wineserver and runs
#          ZraPack.exe once, so that Wine's services are up before any test starts.
#   stop   ends that wineserver, and with it every Wine process of the prefix.
#
# Without a kept server, each program's start would pay for Wine's start-up, and the
# services that Wine starts with the first program keep that program's standard
# output and error open while they live: a test reading them to their end would wait
# for the services to go. So the first program here writes to a file.
#
# Does nothing unless ZRA_TEST_RUNNER names the runner (the test preset `windows`
# sets it, with WINEPREFIX and ZRA_TEST_PACK). Usage: tests/windows/wine.sh start|stop
set -euo pipefail

[[ -n "${ZRA_TEST_RUNNER:-}" ]] || exit 0
: "${WINEPREFIX:?WINEPREFIX must name the prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export PATH="/usr/lib/wine:$PATH"
runner="$ZRA_TEST_RUNNER"
log="$WINEPREFIX/zra-wine.log"

case "${1:-}" in
  start)
    command -v "$runner" >/dev/null 2>&1 || {
      echo "$runner not found (Debian package wine64)" >&2
      exit 1
    }
    mkdir -p "$WINEPREFIX"
    # No Wine process may keep this script's own output open: CTest waits for it.
    (
      if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
        "$runner" wineboot -i
        wineserver -w
      fi
      wineserver -p
      LC_ALL=C.UTF-8 "$runner" "${ZRA_TEST_PACK:?ZRA_TEST_PACK must name ZraPack.exe}" || true
    ) </dev/null >"$log" 2>&1
    if ! grep -q "Usage : ZraPack" "$log"; then
      echo "ZraPack.exe does not run under $runner:" >&2
      cat "$log" >&2
      exit 1
    fi
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
