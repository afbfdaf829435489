#!/usr/bin/env bash
# Quick demonstration: packs the bundled samples/ folder into out/samples.zra,
# lists the archive, extracts it into out/extracted and checks that every
# sample came back byte for byte under its upper-case name; then zra lists the
# archive with sizes, tests it, compares it with the folder, takes one entry out
# to standard output and draws the textures on a contact sheet, out/sheet.png.
# On Debian or Ubuntu it first checks the packages the build needs: as root it
# installs the missing ones; otherwise it names them and exits with status 2.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")"

pack=build/linux/bin/ZraPack
unpack=build/linux/bin/ZraUnpack
zra=build/linux/bin/zra

heading() {
  printf '\n==== %s ====\n' "$*"
}

heading "Checking the packages the build needs"
if command -v dpkg-query >/dev/null 2>&1; then
  source tests/packages.sh
  source tests/require-packages.sh
  require_packages "${build_packages[@]}"
else
  echo "dpkg-query not found: package check skipped (the build needs a C++20 compiler," \
    "CMake, make, zlib, GoogleTest, CLI11, nlohmann-json, stb, libsquish, libjpeg and" \
    "libmicrohttpd; CMake names what it misses)"
fi

# Built every time, so that a changed source is never demonstrated stale; with
# nothing changed this takes a moment.
jobs="$(nproc 2>/dev/null || echo 2)"
heading "Building ZraPack, ZraUnpack and zra (cmake preset linux, $jobs jobs)"
cmake --preset linux >/dev/null
cmake --build --preset linux -j"$jobs" --target ZraPack ZraUnpack zra_tool

rm -rf out
mkdir -p out

heading "$pack samples out/samples.zra"
"$pack" samples out/samples.zra

heading "$unpack out/samples.zra /L"
"$unpack" out/samples.zra /L

heading "$unpack out/samples.zra out/extracted /F"
"$unpack" out/samples.zra out/extracted /F

heading "Comparing each sample with its extracted copy"
status=0
for path in samples/*; do
  [[ -f "$path" ]] || continue
  name="${path#samples/}"
  # The archive stores names with a-z upper-cased and nothing else changed.
  upper="$(printf '%s' "$name" | LC_ALL=C tr 'a-z' 'A-Z')"
  copy="out/extracted/$upper"
  if [[ ! -f "$copy" ]]; then
    printf 'MISSING  %s -> %s\n' "$name" "$copy"
    status=1
  elif cmp -s "$path" "$copy"; then
    printf 'OK       %s -> %s\n' "$name" "$copy"
  else
    printf 'DIFFERS  %s -> %s\n' "$name" "$copy"
    status=1
  fi
done

heading "$zra list --long out/samples.zra"
"$zra" list --long out/samples.zra

heading "$zra test out/samples.zra"
"$zra" test out/samples.zra || status=1

heading "$zra diff out/samples.zra samples"
if "$zra" diff out/samples.zra samples; then echo "no difference"; else status=1; fi

heading "$zra cat out/samples.zra road.bmp | cmp - samples/Road.bmp"
if "$zra" cat out/samples.zra road.bmp | cmp - samples/Road.bmp; then
  echo "OK       the entry's content is the sample's"
else
  status=1
fi

heading "$zra thumbs out/samples.zra -o out/sheet.png"
"$zra" thumbs out/samples.zra -o out/sheet.png || status=1
ls -l out/sheet.png

if ((status == 0)); then
  heading "Every sample came back unchanged, and zra agrees"
else
  heading "Some samples did not come back unchanged, or zra disagrees"
fi
exit "$status"
