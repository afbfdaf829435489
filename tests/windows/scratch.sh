# shellcheck shell=bash
# Sourced by the Wine scripts that start a server (view.sh, browser.sh): a scratch
# folder, removed at exit, where the server started (its process in $server, when set)
# is killed first; and fail, which ends the script with its message.
scratch="$(mktemp -d)"
server=""
cleanup() {
  if [[ -n "$server" ]]; then kill -KILL "$server" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
