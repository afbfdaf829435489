#!/usr/bin/env bash
# DDS re-encoding by zra's encoder beside nvcompress (Debian libnvtt-bin), default and
# -fast, and ImageMagick's DDS writer with cluster fit (Debian imagemagick): PSNR of each
# texture's decoded pixels encoded again in its own format, and the best wall time of
# three runs (bench/dds_encode.cpp, whose header says how ImageMagick is run: IM_THREADS,
# IM_PIXELS, IM_SECONDS). The peers' times include their process start and reading a TGA;
# zra's is the library call alone.
#
# Then the round trip: the corpus's DDS files packed, `zra extract --png` and `zra add`
# of the unedited PNGs, and each entry compared with its original: the same format,
# size and mip count, and the PSNR of its decoded top level.
#
# Usage: bench/dds_encode.sh [FILE.dds...]
#   (none given: the DDS files of bench/corpus, from bench/make-corpus.sh, or of samples/)
# Needs: apt-get install libnvtt-bin imagemagick (ImageMagick is left out when missing).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
command -v nvcompress >/dev/null || { echo "nvcompress missing: apt-get install libnvtt-bin" >&2; exit 1; }
cmake --preset linux >/dev/null
cmake --build --preset linux -j"$(nproc)" --target zra_image zra >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -Iinclude bench/dds_encode.cpp build/linux/src/image/libzra_image.a \
  -lsquish -ljpeg -lz -pthread -o "$work/dds_encode"
if (($# == 0)); then
  shopt -s nullglob
  set -- bench/corpus/*.dds bench/corpus/*.DDS
  (($# > 0)) || set -- samples/*.dds samples/*.DDS
  shopt -u nullglob
fi
echo "$(nproc) processors; $(uptime | sed 's/.*load/load/')"
"$work/dds_encode" "$work" "$@"

echo
echo "Round trip: extract --png, then add of the unedited PNGs, on $# DDS files"
zra=build/linux/bin/zra
mkdir -p "$work/in" "$work/png" "$work/before" "$work/after"
for f in "$@"; do cp "$f" "$work/in/"; done
"$zra" pack "$work/in" "$work/textures.zra" -q >/dev/null
"$zra" extract "$work/textures.zra" -C "$work/before" -q
"$zra" extract "$work/textures.zra" --png -C "$work/png" -q
start=$(date +%s.%N)
"$zra" add "$work/textures.zra" "$work"/png/*.png -q 2>"$work/add.log" || { cat "$work/add.log" >&2; exit 1; }
end=$(date +%s.%N)
"$zra" test "$work/textures.zra" -q
"$zra" extract "$work/textures.zra" -C "$work/after" -q
echo "zra add of the PNGs: $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }') s"
"$work/dds_encode" --compare "$work/before" "$work/after"
