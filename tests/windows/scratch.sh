# shellcheck shell=bash
# Sourced by the Wine scripts that start a server (view.sh, browser.sh): a scratch
# folder, removed at exit, where the server started (its process in $server, when set)
# is killed first; fail, which ends the script with its message; and stop_on_ctrl_c.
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

# Sends the server Ctrl-C (SIGINT, which Wine hands the console's handler as Ctrl-C)
# and fails unless it ends within 10 s with status 0.
stop_on_ctrl_c() {
  kill -INT "$server"
  local code=0
  for _ in $(seq 1 100); do
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$server" 2>/dev/null && fail "zra.exe view still runs 10 s after Ctrl-C"
  wait "$server" || code=$?
  server=""
  [[ "$code" == 0 ]] || fail "zra.exe view ended with status $code on Ctrl-C"
}
