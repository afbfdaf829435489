#!/usr/bin/env bash
# ZraUnpack on archives whose entries declare a Size smaller than their streams hold:
#  - many:  400 entries of 0.2-2 MB, each declaring an eighth of its length;
#  - bombs: 24 entries of 96 MiB of zeros declaring 1 byte, more than the memory budget
#           holds at once;
#  - bomb:  one entry of 256 MiB of zeros declaring 1 byte, also run with a realloc that
#           always moves the block (moving_realloc.c, preloaded).
# Each archive is extracted pinned to one processor (taskset -c FIRST) and on the whole
# affinity mask. Every run's transcript and files are compared with the first run's.
#
# Usage: bench/understated.sh [BEFORE_BIN]
#   BEFORE_BIN: a folder holding another ZraUnpack (say, an older build) run the same way
#
# Environment:
#   ZRA_BIN=build/linux/bin        where ZraUnpack is
#   REPS=3                         timed runs per measurement; the best wall time is kept
#   BENCH_OUT=bench/out/understated  scratch folder
#   MOVING_TIMEOUT=300             seconds a run with the moving realloc may take
#
# Prints one table row per measurement: wall s, CPU s (user+sys), peak MiB (max RSS).
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bin=${ZRA_BIN:-$root/build/linux/bin}
before=${1:-}
REPS=${REPS:-3}
out=${BENCH_OUT:-$here/out/understated}
moving_timeout=${MOVING_TIMEOUT:-300}

[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (Debian: time)" >&2; exit 1; }
[[ -x $bin/ZraUnpack ]] || { echo "no ZraUnpack in $bin (set ZRA_BIN)" >&2; exit 1; }
mkdir -p "$out"
first_cpu=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')
all_cpus=$(taskset -pc $$ | sed 's/.*: //')
processors=$(nproc)

for kind in many bombs bomb; do
  [[ -f $out/$kind.zra ]] || python3 "$here/make_understated.py" "$kind" "$out/$kind.zra"
done
gcc -O2 -shared -fPIC -o "$out/moving_realloc.so" "$here/moving_realloc.c" -ldl

# The transcript and every file of the extraction, as one digest.
digest() {
  (cd "$out/x" && find . -type f -print0 | sort -z | xargs -0 md5sum; cat "$out/transcript") |
    md5sum | cut -d' ' -f1
}

declare -A reference
# measure LABEL BIN ARCHIVE CPUS PRELOAD: best of REPS runs, as a table row.
measure() {
  local label=$1 program=$2/ZraUnpack archive=$3 cpus=$4 preload=$5
  local best="" row="" reps=$REPS limit=0
  if [[ -n $preload ]]; then
    reps=1
    limit=$moving_timeout
  fi
  for ((r = 0; r < reps; r++)); do
    rm -rf "$out/x"
    if ! LD_PRELOAD=$preload timeout "$limit" taskset -c "$cpus" \
      /usr/bin/time -f '%e %U %S %M' -o "$out/time" \
      "$program" "$out/$archive.zra" "$out/x" /F >"$out/transcript" 2>&1; then
      row="| $archive | $label | $([[ $cpus == "$first_cpu" ]] && echo 1 || echo "$processors") | > $limit (stopped) | – | – | – |"
      break
    fi
    local d
    d=$(digest)
    reference[$archive]=${reference[$archive]:-$d}
    local same=same
    [[ $d == "${reference[$archive]}" ]] || same=DIFFERS
    read -r wall user sys rss <"$out/time"
    if [[ -z $best ]] || awk -v a="$wall" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$wall
      row=$(awk -v a="$archive" -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v m="$rss" \
        -v p="$([[ $cpus == "$first_cpu" ]] && echo 1 || echo "$processors")" -v same="$same" \
        'BEGIN { printf "| %s | %s | %s | %.2f | %.2f | %.1f | %s |", a, l, p, w, u + s, m / 1024, same }')
    fi
  done
  echo "$row"
}

echo "| archive | ZraUnpack | processors | wall s | CPU s | peak MiB | output |"
echo "|---|---|---:|---:|---:|---:|---|"
builds=("this:$bin")
[[ -n $before ]] && builds=("before:$before" "${builds[@]}")
for archive in many bombs bomb; do
  for build in "${builds[@]}"; do
    for cpus in "$first_cpu" "$all_cpus"; do
      measure "${build%%:*}" "${build#*:}" "$archive" "$cpus" ""
    done
  done
done
for build in "${builds[@]}"; do
  measure "${build%%:*}, moving realloc" "${build#*:}" bomb "$all_cpus" "$out/moving_realloc.so"
done
rm -rf "$out/x"
