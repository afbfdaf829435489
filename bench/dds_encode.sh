#!/usr/bin/env bash
# DDS re-encoding by zra's encoder beside nvcompress (Debian libnvtt-bin), default and
# -fast: PSNR of each texture's decoded pixels encoded again in its own format, and the
# best wall time of three runs (bench/dds_encode.cpp). nvcompress's time includes its
# process start and reading a TGA; zra's is the library call alone.
#
# Usage: bench/dds_encode.sh [FILE.dds...]   (the samples' DDS files when none given)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
command -v nvcompress >/dev/null || { echo "nvcompress missing: apt-get install libnvtt-bin" >&2; exit 1; }
cmake --preset linux >/dev/null
cmake --build --preset linux -j5 --target zra_image >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -Iinclude bench/dds_encode.cpp build/linux/src/image/libzra_image.a \
  -lsquish -ljpeg -lz -pthread -o "$work/dds_encode"
if (($# == 0)); then set -- samples/*.dds samples/*.DDS; fi
echo "$(nproc) processors; $(uptime | sed 's/.*load/load/')"
"$work/dds_encode" "$work" "$@"
