#!/usr/bin/env bash
# Checks the Windows build (build/windows, and build/windows-x86 when it is built):
#   - the programs import system DLLs only, so they run on a Windows with nothing
#     installed;
#   - the zip that CPack makes holds exactly the three programs, README, LICENSE and
#     the manual pages as HTML, each a page of its own;
#   - the end-to-end tests of build/linux pass against the Windows programs under
#     wine64 (ctest --preset windows);
#   - an archive of samples/ packed by ZraPack.exe is byte for byte the one the Linux
#     ZraPack packs, and each side's archive extracts on the other to the samples;
#   - zra add, remove and merge edit an archive to the same bytes on both sides;
#   - zra.exe view, and zra.exe given an archive alone, serve the gallery to curl
#     (tests/windows/view.sh), and headless Chromium (tests/windows/browser.sh).
# Wine runs in its own prefix, build/wine (tests/windows/wine.sh).
#
# Usage: tests/windows/check.sh [JOBS]
# Needs the builds of the presets linux and windows, and wine64 (Debian's package).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
jobs="${1:-$(nproc 2>/dev/null || echo 2)}"
linux="$root/build/linux/bin"
windows="$root/build/windows/bin"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

step() {
  printf -- '-- %s\n' "$*"
}

for program in "$linux/ZraPack" "$linux/ZraUnpack" "$windows/ZraPack.exe" "$windows/ZraUnpack.exe" \
  "$windows/zra.exe"; do
  [[ -x "$program" ]] || fail "$program is not built"
done

# --- Static linking --------------------------------------------------------
# What any Windows has: the kernel, the C runtime every Windows ships, the shell, the
# sockets (zra view) and the system's random numbers (its --edit token, Vista and later).
system_dlls='^(KERNEL32|msvcrt|SHELL32|USER32|ADVAPI32|WS2_32|bcrypt)\.dll$'
for dir in "$root/build/windows/bin" "$root/build/windows-x86/bin"; do
  [[ -d "$dir" ]] || continue
  for exe in "$dir"/ZraPack.exe "$dir"/ZraUnpack.exe "$dir"/zra.exe; do
    dlls="$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')"
    [[ -n "$dlls" ]] || fail "$exe: no imports found"
    others="$(grep -Eiv "$system_dlls" <<<"$dlls" || true)"
    [[ -z "$others" ]] || fail "$exe needs DLLs beyond the system's: $others"
    step "${exe#"$root"/}: imports $(tr '\n' ' ' <<<"$dlls")"
  done
done

# --- The zip ---------------------------------------------------------------
step "cmake --build --preset windows --target package"
(cd "$root" && cmake --build --preset windows --target package >/dev/null)
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$root/build/windows/CMakeCache.txt")"
zip="$root/build/windows/zrapack-$version-win64.zip"
[[ -f "$zip" ]] || fail "$zip was not made"
listed="$(cmake -E tar tf "$zip" | LC_ALL=C sort)"
expected="$(printf "zrapack-$version-win64/%s\n" LICENSE README.md ZraPack.exe ZraUnpack.exe zra.exe \
  manual/ manual/ZraPack.html manual/ZraUnpack.html manual/zra.html | LC_ALL=C sort)"
[[ "$listed" == "$expected" ]] || fail "$zip holds:
$listed
instead of:
$expected"
unzipped="$(mktemp -d)"
(cd "$unzipped" && cmake -E tar xf "$zip")
for page in ZraPack ZraUnpack zra; do
  html="$unzipped/zrapack-$version-win64/manual/$page.html"
  title="$(tr '[:lower:]' '[:upper:]' <<<"$page")(1)"
  if ! grep -q "<title>$title</title>" "$html" || ! grep -q 'id="DESCRIPTION"' "$html"; then
    fail "manual/$page.html is not the manual page $page(1)"
  fi
done
rm -rf "$unzipped"
step "${zip#"$root"/}: the three programs, README.md, LICENSE and the manual pages as HTML"

# --- The end-to-end tests --------------------------------------------------
# The preset starts and stops its own Wine (tests/windows/wine.sh).
step "ctest --preset windows -j$jobs"
(cd "$root" && ctest --preset windows -j"$jobs" --no-tests=error)

# --- Wine for the checks below ---------------------------------------------
export PATH="/usr/lib/wine:$PATH"
export WINEPREFIX="$root/build/wine"
export WINEDEBUG=-all
export ZRA_TEST_RUNNER=wine64
export ZRA_TEST_PACK="$windows/ZraPack.exe"
scratch="$(mktemp -d)"
trap 'bash "$root/tests/windows/wine.sh" stop; rm -rf "$scratch"' EXIT
bash "$root/tests/windows/wine.sh" start

# --- The same archive on both sides ----------------------------------------
# The samples' names sort alike under both collations, so the archives must match.
cp -r "$root/samples" "$scratch/samples"
cd "$scratch"
LC_ALL=C "$linux/ZraPack" samples linux.zra >/dev/null
LC_ALL=C.UTF-8 wine64 "$windows/ZraPack.exe" samples windows.zra >/dev/null
cmp linux.zra windows.zra || fail "ZraPack.exe packed samples/ into other bytes than ZraPack"
step "samples/ packs to the same $(stat -c %s linux.zra) bytes on Linux and on Windows"

LC_ALL=C.UTF-8 wine64 "$windows/ZraUnpack.exe" linux.zra on-windows /F >/dev/null
"$linux/ZraUnpack" windows.zra on-linux /F >/dev/null
count=0
for sample in samples/*; do
  name="$(basename "$sample")"
  stored="$(LC_ALL=C tr a-z A-Z <<<"$name")"
  for side in on-windows on-linux; do
    cmp "$sample" "$side/$stored" || fail "$side/$stored differs from $sample"
  done
  count=$((count + 1))
done
for side in on-windows on-linux; do
  [[ "$(find "$side" -type f | wc -l)" == "$count" ]] || fail "$side holds more than the samples"
done
step "each side's archive extracts on the other to the $count samples"

# --- The same edits on both sides ------------------------------------------
# zra add, remove and merge of the same archive and files write the same bytes.
linux_zra="$root/build/linux/bin/zra"
mkdir edits && cd edits
cp ../linux.zra on-linux.zra && cp ../linux.zra on-windows.zra
printf 'a texture of its own' >"Neu-é.tga"
mkdir sub && printf 'a road of its own' >sub/road.bmp
"$linux_zra" add on-linux.zra "Neu-é.tga" sub/road.bmp
# A file in a folder, by Windows' own delimiter: stored as ROAD.BMP all the same.
LC_ALL=C.UTF-8 wine64 "$windows/zra.exe" add on-windows.zra "Neu-é.tga" 'sub\road.bmp'
"$linux_zra" remove on-linux.zra SKY.DDS
LC_ALL=C.UTF-8 wine64 "$windows/zra.exe" remove on-windows.zra SKY.DDS
cmp on-linux.zra on-windows.zra || fail "zra add and remove wrote other bytes on Windows"
"$linux_zra" merge ../linux.zra on-linux.zra -o merged-linux.zra
LC_ALL=C.UTF-8 wine64 "$windows/zra.exe" merge ../linux.zra on-windows.zra -o merged-windows.zra
cmp merged-linux.zra merged-windows.zra || fail "zra merge wrote other bytes on Windows"
cd ..
step "zra add, remove and merge write the same bytes on Linux and on Windows"

# --- The gallery -----------------------------------------------------------
bash "$root/tests/windows/view.sh" "$windows/zra.exe" "$linux/ZraPack"

# --- The gallery in a browser ------------------------------------------------
code=0
bash "$root/tests/windows/browser.sh" "$windows/zra.exe" "$linux/ZraPack" \
  "$root/build/linux/tests/windows-browser" || code=$?
if [[ "$code" == 77 ]]; then
  step "zra.exe view in Chromium skipped (see above)"
elif [[ "$code" != 0 ]]; then
  fail "zra.exe view in Chromium"
fi
