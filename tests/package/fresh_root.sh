#!/usr/bin/env bash
# Runs ./demo.sh the way a newcomer meets it: on a fresh Debian system with a clone
# of what is committed here and nothing else.
#   1. debootstrap (variant minbase) builds a root file system of the machine's own
#      Debian release, from the machine's own apt sources, in a temporary folder;
#   2. there, as a user who is not root, ./demo.sh of a clone names the packages the
#      build lacks and the one apt-get line that installs them, and exits with status
#      2 before it builds anything;
#   3. as root, ./demo.sh of another clone, the first command run in it, installs
#      those packages, builds and passes.
# The base system's tarball and the packages apt downloads are kept in
# BUILD_DIR/fresh-root/, so a second run downloads nothing but the package lists.
# Skipped, saying why, when not root, not on Debian, without the right to chroot and
# mount, or when the mirror can't be reached.
#
# Usage: tests/package/fresh_root.sh [BUILD_DIR]   (build/linux by default)
# Needs debootstrap (installed when missing) and git.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(mkdir -p "${1:-$root/build/linux}" && cd "${1:-$root/build/linux}" && pwd)"
cache="$build/fresh-root"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

skip() {
  echo "fresh root file system skipped: $*"
  exit 0
}

step() {
  printf -- '-- %s\n' "$*"
}

# --- Can it run here? ------------------------------------------------------
[[ "$(id -u)" == 0 ]] || skip "not root (debootstrap and chroot need root)"
command -v dpkg-query >/dev/null 2>&1 || skip "not a Debian system"
[[ -r /etc/os-release ]] || skip "no /etc/os-release to name the release"
# shellcheck source=/dev/null
release="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
distribution="$(. /etc/os-release && echo "${ID:-}")"
[[ "$distribution" == debian && -n "$release" ]] ||
  skip "the machine is ${distribution:-unknown} ${release:-}, not a Debian release debootstrap is set up for here"
command -v git >/dev/null 2>&1 || skip "git not found"
git -C "$root" rev-parse --verify -q HEAD >/dev/null 2>&1 || skip "$root is no git checkout with a commit to clone"
# Root in a container may still be refused both.
chroot / /bin/true 2>/dev/null || skip "chroot is not permitted here"
probe="$(mktemp -d)"
if ! mknod "$probe/null" c 1 3 2>/dev/null; then
  rm -rf "$probe"
  skip "device nodes can't be made here, as debootstrap must (a container without the privilege?)"
fi
rm -f "$probe/null"
if mount -t tmpfs zra-probe "$probe" 2>/dev/null; then
  umount "$probe"
  rmdir "$probe"
else
  rmdir "$probe"
  skip "mounting is not permitted here (a container without the privilege?)"
fi

# The machine's mirror for its release: the first source whose suite is the release.
mirror="$(
  {
    cat /etc/apt/sources.list 2>/dev/null || true
    for file in /etc/apt/sources.list.d/*.list; do if [[ -f "$file" ]]; then cat "$file"; fi; done
  } | awk -v r="$release" '$1 == "deb" { gsub(/\[[^]]*\]/, ""); $0 = $0; if ($3 == r) { print $2; exit } }'
)"
if [[ -z "$mirror" ]]; then
  mirror="$(for file in /etc/apt/sources.list.d/*.sources; do if [[ -f "$file" ]]; then cat "$file"; echo; fi; done |
    awk -v r="$release" 'BEGIN { RS = ""; FS = "\n" }
      { uri = ""; hit = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) { split($i, w, /[ \t]+/); uri = w[2] }
          if ($i ~ /^Suites:/) { n = split($i, w, /[ \t]+/); for (j = 2; j <= n; j++) if (w[j] == r) hit = 1 }
        }
        if (hit && uri != "") { print uri; exit } }')"
fi
[[ -n "$mirror" ]] || skip "no apt source of $release found in /etc/apt"
reachable="$(mktemp)"
if ! timeout 60 /usr/lib/apt/apt-helper -o APT::Sandbox::User=root download-file "$mirror/dists/$release/InRelease" \
  "$reachable" >/dev/null 2>&1; then
  rm -f "$reachable"
  skip "the mirror $mirror can't be reached"
fi
rm -f "$reachable"

source "$root/tests/require-packages.sh"
require_packages debootstrap
# debootstrap's folder is not on a user's PATH, but root's.
command -v debootstrap >/dev/null 2>&1 || PATH="/usr/sbin:/sbin:$PATH"

arch="$(dpkg --print-architecture)"
tarball="$cache/$release-$arch-minbase.tgz"
archives="$cache/apt-archives"
mkdir -p "$cache" "$archives/partial"

# The fresh system is built on the build tree's disk, which has room for a build where
# a /tmp in memory may not; debootstrap can't work in a path with blanks, though.
parent="$cache"
[[ "$parent" != *[[:space:]]* ]] || parent="${TMPDIR:-/tmp}"
[[ "$parent" != *[[:space:]]* ]] || parent=/tmp
fresh="$(mktemp -d "$parent/zra-fresh-root.XXXXXX")"
mounted=()
system=""
cleanup() {
  local status=$? point i pid
  # Whatever still runs inside the fresh system (a build cut short) goes first.
  if [[ -n "$system" ]]; then
    for pid in /proc/[0-9]*; do
      [[ "$(readlink "$pid/root" 2>/dev/null)" == "$system" ]] && kill -KILL "${pid#/proc/}" 2>/dev/null || true
    done
    sleep 1
  fi
  # Newest mount first; nothing is removed while anything is still mounted under it.
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    point="${mounted[i]}"
    mountpoint -q "$point" && { umount "$point" || umount -l "$point" || true; }
  done
  if grep -qF " $fresh/" /proc/self/mounts; then
    echo "fresh_root.sh: something is still mounted under $fresh; left in place" >&2
  else
    rm -rf --one-file-system "$fresh"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- The base system -------------------------------------------------------
started=$SECONDS
if [[ ! -s "$tarball" ]]; then
  step "debootstrap --make-tarball ($release, $arch, from $mirror)"
  debootstrap --variant=minbase --make-tarball="$tarball.part" "$release" "$fresh/make" "$mirror" \
    >"$cache/make-tarball.log" 2>&1 || {
    tail -20 "$cache/make-tarball.log" >&2
    rm -f "$tarball.part"
    fail "debootstrap --make-tarball"
  }
  mv "$tarball.part" "$tarball"
  rm -rf --one-file-system "$fresh/make"
fi
system="$fresh/root"
step "debootstrap --unpack-tarball into $system"
debootstrap --variant=minbase --unpack-tarball="$tarball" "$release" "$system" "$mirror" \
  >"$fresh/debootstrap.log" 2>&1 || {
  tail -20 "$fresh/debootstrap.log" >&2
  # A tarball that can't be unpacked is made afresh by the next run.
  rm -f "$tarball"
  fail "debootstrap --unpack-tarball"
}
echo "base system in $((SECONDS - started)) s"

# The machine's own apt sources (its updates and security suites too), and its name
# servers, so that the fresh system installs what this machine would.
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f "$file" ]] || continue
  cp "$file" "$system$file"
  # A keyring a source names must be there too.
  while read -r keyring; do
    [[ -f "$keyring" && ! -e "$system$keyring" ]] || continue
    mkdir -p "$system$(dirname "$keyring")"
    cp "$keyring" "$system$keyring"
  done < <(grep -oE 'signed-by=[^] ]+|Signed-By: *[^ ]+' "$file" | sed 's/^[Ss]igned-[Bb]y[=:] *//')
done
cp -L /etc/resolv.conf "$system/etc/resolv.conf"

for point in proc dev var/cache/apt/archives; do
  mkdir -p "$system/$point"
done
mount -t proc proc "$system/proc" && mounted+=("$system/proc")
mount --bind /dev "$system/dev" && mounted+=("$system/dev")
# The packages downloaded by an earlier run, kept so that the next one is quick.
mount --bind "$archives" "$system/var/cache/apt/archives" && mounted+=("$system/var/cache/apt/archives")

in_root() {
  chroot "$system" /usr/bin/env -i HOME=/root LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    TERM=dumb "$@"
}
# in_root_logged LOG COMMAND...: in the background, so that a signal reaches the
# traps at once and not when a long build is done; gives the command's status.
in_root_logged() {
  local log="$1"
  shift
  in_root "$@" >"$log" 2>&1 </dev/null &
  wait "$!"
}

# The clone holds what is committed here, nothing of the working tree or build.
commit="$(git -C "$root" rev-parse HEAD)"
clone() {
  git clone --quiet --no-checkout "$root" "$1"
  git -C "$1" checkout --quiet "$commit"
}
step "clones of $commit"
clone "$system/root/zra"
in_root useradd --create-home --shell /bin/bash newcomer
clone "$system/home/newcomer/zra"
in_root chown -R newcomer:newcomer /home/newcomer/zra

# --- Not root: the missing packages and the line that installs them ----------
step "./demo.sh as a user who is not root"
set +e
in_root_logged "$fresh/user.out" setpriv --reuid=newcomer --regid=newcomer --init-groups \
  /usr/bin/env HOME=/home/newcomer bash -c 'cd ~/zra && ./demo.sh'
status=$?
set -e
sed 's/^/   | /' "$fresh/user.out"
((status == 2)) || fail "./demo.sh as a user exited with status $status, not 2"
[[ ! -e "$system/home/newcomer/zra/build" ]] || fail "./demo.sh as a user began to build"
apt_lines="$(grep -c 'apt-get install' "$fresh/user.out" || true)"
((apt_lines == 1)) || fail "./demo.sh as a user printed $apt_lines apt-get install lines, not one"
# Every package the build needs that the fresh system lacks is on that line, and no
# other; the test tools never are.
line="$(grep 'apt-get install' "$fresh/user.out")"
wanted="$(bash -c 'source "$1/tests/packages.sh"; printf "%s\n" "${build_packages[@]}"' bash "$root")"
lacking="$(while read -r pkg; do
  [[ "$(in_root dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)" == "install ok installed" ]] ||
    echo "$pkg"
done <<<"$wanted")"
[[ "$line" == "  sudo apt-get install --no-install-recommends $(tr '\n' ' ' <<<"$lacking" | sed 's/ $//')" ]] ||
  fail "the apt-get line is \"$line\"; the fresh system lacks: $(tr '\n' ' ' <<<"$lacking")"

# --- Root: demo.sh as the first command --------------------------------------
step "./demo.sh as root, the first command in its clone"
started=$SECONDS
set +e
in_root_logged "$fresh/root.out" bash -c 'cd /root/zra && timeout 3000 ./demo.sh'
status=$?
set -e
if ((status != 0)); then
  tail -60 "$fresh/root.out" >&2
  fail "./demo.sh as root in the fresh system exited with status $status"
fi
grep -q '^==== Every sample came back unchanged, and zra agrees ====$' "$fresh/root.out" ||
  { tail -30 "$fresh/root.out" >&2; fail "./demo.sh as root did not end with its verdict"; }
for pkg in chromium clang wine64; do
  [[ "$(in_root dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)" != "install ok installed" ]] ||
    fail "./demo.sh installed $pkg, which only the tests need"
done
grep -E '^(OK|DIFFERS|MISSING) ' "$fresh/root.out" | sed 's/^/   | /'
echo "./demo.sh passed in a fresh $release root file system in $((SECONDS - started)) s"
