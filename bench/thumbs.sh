#!/usr/bin/env bash
# Benchmark of `zra thumbs`: the benchmark corpus packed into one archive, then a
# contact sheet of its images (BMP, TGA, JPEG, DDS): all of them, and each kind alone,
# on one processor and on every processor of the affinity mask. Prints the time per
# image (wall time over the images on the sheet) and writes the table into the
# "Thumbnails" section of bench/results.md.
#
# Usage: bench/thumbs.sh [CORPUS]      (default: bench/corpus, see make-corpus.sh)
#
# Environment:
#   REPS=3                 timed runs per measurement; the best wall time is kept
#   SIZE=64                thumbnail size (--size); 128 makes a sheet of every image
#                          of the corpus larger than the library's limits
#   ONE_CPU=<last of the mask>  the processor of the one-processor runs (bench/run.sh
#                          pins its own to the first)
#   ZRA_BIN=build/linux/bin  where zra is (the programs built if absent)
#   BENCH_OUT=bench/out/thumbs  scratch folder for the archive and the sheets
#   RESULTS=bench/results.md where the section is written (empty or "-": only printed)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
name=thumbs
# shellcheck source=bench/zra_common.sh
source "$here/zra_common.sh"
SIZE=${SIZE:-64}
zra=$bin/zra
cpu_one=${ONE_CPU:-${cpus_all##*,}}

archive=$out/thumbs-corpus.zra
rm -f "$archive"
"$zra" -q pack "$corpus" "$archive"

# count PATTERN: the image entries the pattern selects.
count() {
  "$zra" list "$archive" | awk -v p="$1" '
    { n = tolower($0) }
    p == "all" && n ~ /\.(bmp|tga|jpg|dds)$/ { c++ }
    p != "all" && n ~ ("\\." p "$") { c++ }
    END { print c + 0 }'
}

# best_sheet CPUS ARGS...: the best wall time of REPS runs of zra thumbs, with that run's CPU
# time (user + sys) and peak RSS.
best_sheet() {
  local cpus=$1 tf=$out/.time i w u s m bw="" bc="" bm=""
  shift
  for ((i = 0; i < REPS; i++)); do
    rm -f "$out/sheet.png"
    # Status 1 (some images not decoded) still makes a sheet.
    taskset -c "$cpus" /usr/bin/time -f '%e %U %S %M' -o "$tf" \
      "$zra" -q thumbs "$archive" "$@" -o "$out/sheet.png" --size "$SIZE" 2>"$out/thumbs.err" || true
    [[ -s $out/sheet.png ]] || die "no sheet: $(head -n 3 "$out/thumbs.err")"
    read -r w u s m < <(tail -n 1 "$tf")
    if [[ -z $bw ]] || awk -v a="$w" -v b="$bw" 'BEGIN { exit !(a < b) }'; then
      bw=$w
      bc=$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')
      bm=$m
    fi
  done
  echo "$bw $bc $bm"
}

rows=()
for kind in all bmp tga jpg dds; do
  n=$(count "$kind")
  ((n > 0)) || continue
  args=()
  [[ $kind != all ]] && args=("*.$kind")
  failed=0
  for p in 1 "$nall"; do
    cpus=$cpus_all
    [[ $p == 1 ]] && cpus=$cpu_one
    read -r w c m < <(best_sheet "$cpus" "${args[@]}")
    failed=$(grep -c 'no thumbnail' "$out/thumbs.err" || true)
    dims=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' "$out/sheet.png")
    rows+=("$(awk -v k="$kind" -v n="$n" -v p="$p" -v w="$w" -v c="$c" -v m="$m" -v f="$failed" -v d="$dims" \
      'BEGIN { printf "| %s | %d | %d | %d | %.2f | %.2f | %.2f | %.2f | %.0f | %s |", k, n, f, p, w, 1000 * w / n, c, 1000 * c / n, m / 1024, d }')")
    [[ $nall == 1 ]] && break
  done
done

section=$(
  echo "## Thumbnails"
  echo
  echo "Produced by \`bench/thumbs.sh\`; do not edit by hand."
  echo
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC'); $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $nall processors in the affinity mask; source tree at commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
  echo "- Corpus: $corpus_files files packed into one archive; \`zra thumbs ARCHIVE [*.KIND] -o SHEET.png --size $SIZE\`, pinned with \`taskset\` to one processor or to the whole mask; best wall time of $REPS runs. Time per image: wall (and CPU, user + sys) time over the images selected, for reading, inflating, decoding and scaling each, then drawing and writing the sheet once. The machine is shared: CPU time is the steadier figure."
  echo
  echo "| images | count | not decoded | processors | wall s | wall ms per image | CPU s | CPU ms per image | peak MiB | sheet |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"
  printf '%s\n' "${rows[@]}"
)
echo "$section"
if [[ -n $results && $results != - ]]; then
  python3 "$here/write_section.py" "$results" "$section"
  echo "thumbs.sh: written to $results"
fi
