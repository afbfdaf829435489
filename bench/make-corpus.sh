#!/usr/bin/env bash
# Builds the benchmark corpus: one flat folder of real game assets of the
# seven packed kinds (bmp zmd tga anm mag jpg dds), taken from Debian's
# game-data packages.
#
# Usage: bench/make-corpus.sh [DIR]     (default DIR: bench/corpus)
#        bench/make-corpus.sh --textures [DIR]   (default DIR: bench/corpus-textures)
#
# --textures makes, without downloading anything, fifty 5.6 MB DDS textures that
# take from about 0.1 s to 0.9 s each to compress at level 9, among 3000 small
# files (bench/corpus_textures.py): the folder of bench/pack-schedule.sh.
#
# Environment: CORPUS_CAP_MB (default 320) caps the total size,
# CORPUS_DDS_MB (default 60) the part made of DDS textures.
# Needs apt-get, dpkg-deb, python3 and ImageMagick's convert (installed with
# apt-get when run as root and missing). Does nothing if DIR already exists.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [[ ${1:-} == --textures ]]; then
  dir=${2:-$here/corpus-textures}
  if [[ -d $dir ]]; then
    echo "make-corpus: $dir exists, skipping (remove it to rebuild)"
    exit 0
  fi
  staging="$dir.partial.$$"
  trap 'rm -rf "$staging"' EXIT
  python3 "$here/corpus_textures.py" "$staging"
  mv "$staging" "$dir"
  echo "make-corpus: $dir: $(find "$dir" -type f | wc -l) files, $(du -sm "$dir" | cut -f1) MB"
  exit 0
fi
dir=${1:-$here/corpus}
cap_mb=${CORPUS_CAP_MB:-320}
dds_mb=${CORPUS_DDS_MB:-60}
packages=(megaglest-data freedink-data trigger-rally-data)

summary() {
  local d=$1
  echo "corpus: $d"
  find "$d" -maxdepth 1 -type f -printf '%s %f\n' | awk '
    { n = split($2, p, "."); e = tolower(p[n]); c[e]++; s[e] += $1; tc++; ts += $1 }
    END {
      for (e in c) printf "  %-4s %6d files %9.1f MB\n", e, c[e], s[e] / 1e6
      printf "  all  %6d files %9.1f MB\n", tc, ts / 1e6
    }' | sort -k1,1
}

if [[ -d $dir ]]; then
  echo "make-corpus: $dir exists, skipping (remove it to rebuild)"
  summary "$dir"
  exit 0
fi

as_root() { [[ $(id -u) -eq 0 ]]; }

# The real ImageMagick convert (a stand-in may come first on PATH).
find_convert() {
  local c
  for c in /usr/bin/convert "$(command -v convert || true)"; do
    if [[ -n $c && -x $c ]] && "$c" -version 2>/dev/null | grep -q ImageMagick; then
      echo "$c"
      return 0
    fi
  done
  return 1
}

if ! convert_bin=$(find_convert); then
  if as_root; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q imagemagick >/dev/null
    convert_bin=$(find_convert)
  else
    echo "make-corpus: ImageMagick's convert is missing (apt-get install imagemagick)" >&2
    exit 1
  fi
fi
for t in apt-get apt-cache dpkg-deb python3; do
  command -v "$t" >/dev/null || { echo "make-corpus: $t is missing" >&2; exit 1; }
done

# Keep the packages that this machine's package lists know.
have=()
for p in "${packages[@]}"; do
  if ! apt-cache show "$p" >/dev/null 2>&1 && as_root && [[ ${updated:-} != 1 ]]; then
    apt-get update -q >/dev/null
    updated=1
  fi
  if apt-cache show "$p" >/dev/null 2>&1; then
    have+=("$p")
  else
    echo "make-corpus: package $p is not available here, skipping it" >&2
  fi
done
[[ ${#have[@]} -gt 0 ]] || { echo "make-corpus: no game-data package available" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zra-corpus.XXXXXX")
staging="$dir.partial.$$"
trap 'rm -rf "$work" "$staging"' EXIT

echo "make-corpus: downloading ${have[*]}"
if ! (cd "$work" && apt-get download -q "${have[@]}") >"$work/download.log" 2>&1; then
  cat "$work/download.log" >&2
  echo "make-corpus: apt-get download failed" >&2
  exit 1
fi
for p in "${have[@]}"; do
  deb=$(find "$work" -maxdepth 1 -name "${p}_*.deb" | head -n1)
  [[ -n $deb ]] || { echo "make-corpus: download of $p failed" >&2; exit 1; }
  mkdir -p "$work/x/$p"
  dpkg-deb -x "$deb" "$work/x/$p"
  rm -f "$deb"
done

echo "make-corpus: flattening (cap ${cap_mb} MB, DDS ~${dds_mb} MB)"
mkdir -p "$(dirname "$dir")"
python3 "$here/corpus_flatten.py" "$work/x" "$staging" "$cap_mb" "$dds_mb" "$convert_bin"
mv "$staging" "$dir"
summary "$dir"
