#!/usr/bin/env bash
# zra.exe view under Wine, asked by curl on Linux: the page, the archive's summary, a
# thumbnail and a full picture as PNG, the path tricks refused, a listening socket on
# 127.0.0.1 alone, and Ctrl-C (SIGINT, which Wine hands the console's handler as
# Ctrl-C) ending it with status 0. The archive's path is beyond ASCII and beyond 260
# characters. Then an archive given alone, as Explorer gives one dropped on zra.exe, is
# served the same way (the browser's opening left out by ZRA_NO_BROWSER).
#
# Usage: tests/windows/view.sh ZRA.EXE ZRAPACK   (in a running Wine: see check.sh)
set -euo pipefail

zra_exe="${1:?zra.exe}"
zrapack="${2:?the Linux ZraPack}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/tests/windows/scratch.sh"

# Beyond ASCII, and with the archive's name beyond 260 characters.
folder="$scratch/Galerie-模型-é"
while ((${#folder} < 280)); do folder="$folder/Ordner-$(printf 'x%.0s' {1..40})"; done
mkdir -p "$folder"
cp -r "$root/samples" "$scratch/samples"
(cd "$scratch" && LC_ALL=C "$zrapack" samples "$folder/Brücke.zra" >/dev/null)
native="Z:${folder//\//\\}\\Brücke.zra"

# Starts zra.exe with the arguments given, and sets $server and $port from the address
# it prints first.
start() {
  : >"$scratch/out"
  LC_ALL=C.UTF-8 ZRA_NO_BROWSER=1 wine64 "$zra_exe" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null &
  server=$!
  port=""
  for _ in $(seq 1 200); do
    if grep -q '^http://127.0.0.1:[0-9]*/' "$scratch/out"; then
      port="$(sed -n 's|^http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$scratch/out" | head -n 1)"
      break
    fi
    kill -0 "$server" 2>/dev/null || fail "zra.exe $* ended: $(cat "$scratch/err")"
    sleep 0.1
  done
  [[ -n "$port" ]] || fail "zra.exe $* printed no address"
}

# status CODE TARGET: the answer's status to a GET of TARGET, sent as it is.
status() {
  curl -s --path-as-is -m 20 -o "$scratch/body" -w '%{http_code}' "http://127.0.0.1:$port$1"
}

check_serves() {
  [[ "$(status /)" == 200 ]] || fail "the page is not served"
  grep -qi '<!doctype html>' "$scratch/body" || fail "the page is not HTML"
  [[ "$(status /api/archive)" == 200 ]] || fail "the summary is not served"
  grep -q '"title": *"Brücke.zra"' "$scratch/body" || fail "the summary's title: $(cat "$scratch/body")"
  # Entry 1 is ROAD.BMP, entry 10 BRüCKE.DDS, in the packer's order.
  for picture in /entry/1/thumb.png /entry/10/full.png; do
    [[ "$(status "$picture")" == 200 ]] || fail "$picture is not served"
    [[ "$(head -c 8 "$scratch/body" | od -An -tx1 | tr -d ' \n')" == 89504e470d0a1a0a ]] ||
      fail "$picture is not a PNG"
  done
  local trick
  for trick in '/../../../../windows/win.ini' '/%2e%2e/%2e%2e/windows/win.ini' \
    '/entry/1/../../../../etc/passwd' '/entry\1\raw' '/entry/..%5C..%5Cwin.ini/raw' \
    '/C:/windows/win.ini' '/Z:%5Cetc%5Cpasswd' '/entry/1/raw%00'; do
    [[ "$(status "$trick")" == 404 ]] || fail "$trick is answered $(cat "$scratch/body")"
  done
  # Wine's sockets are the host's: the listening one is bound to 127.0.0.1 alone.
  if command -v ss >/dev/null 2>&1; then
    local bound
    bound="$(ss -Hltn "sport = :$port" | awk '{ print $4 }')"
    [[ "$bound" == "127.0.0.1:$port" ]] || fail "listening on $bound"
  fi
}

start view "$native" --port 0
check_serves
stop_on_ctrl_c
echo "-- zra.exe view: the page, its summary, the pictures, the tricks refused, Ctrl-C"

# Dropped on zra.exe: the archive alone, no command.
start "$native"
check_serves
stop_on_ctrl_c
echo "-- zra.exe ARCHIVE, as dropped on it: served as zra view serves it"

# Started without a console of its own (as here, and from cmd or PowerShell), neither
# form waits for a key: no argument is a usage error, a dropped file that is not an
# archive says so.
code=0
LC_ALL=C.UTF-8 timeout 60 wine64 "$zra_exe" </dev/null >/dev/null 2>"$scratch/err" || code=$?
[[ "$code" == 2 ]] || fail "zra.exe alone: status $code, $(cat "$scratch/err")"
echo "not an archive" >"$folder/Notiz.zra"
code=0
LC_ALL=C.UTF-8 ZRA_NO_BROWSER=1 timeout 60 wine64 "$zra_exe" "Z:${folder//\//\\}\\Notiz.zra" \
  </dev/null >/dev/null 2>"$scratch/err" || code=$?
[[ "$code" == 3 ]] || fail "zra.exe NOT-AN-ARCHIVE: status $code, $(cat "$scratch/err")"
echo "-- zra.exe alone, and given a file that is not an archive, end at once"
