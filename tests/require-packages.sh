# shellcheck shell=bash
# Sourced by demo.sh and the test scripts. require_packages PKG...: checks that
# the Debian packages are installed; as root with apt-get it installs the
# missing ones, otherwise it names them with the command that installs them and
# exits with status 2, before anything is built.
require_packages() {
  local pkg status missing=()
  for pkg in "$@"; do
    status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
  done
  if ((${#missing[@]} == 0)); then
    echo "All required packages are installed: $*"
  elif [[ "$(id -u)" == 0 ]] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing missing packages: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  else
    local sudo=""
    [[ "$(id -u)" == 0 ]] || sudo="sudo "
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with:" >&2
    echo "  ${sudo}apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 2
  fi
}
