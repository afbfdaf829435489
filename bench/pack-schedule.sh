#!/usr/bin/env bash
# How close ZraPack on every processor comes to the ideal on a folder whose large
# files differ in cost far more than in size (bench/make-corpus.sh --textures): the
# ideal is the single-thread zlib level-9 CPU time over all files divided by the
# processor count, so a ratio of 1.00 means every processor was busy to the end.
#
# Usage: bench/pack-schedule.sh [CORPUS [BIN_DIR...]]
#   CORPUS   default bench/corpus-textures
#   BIN_DIR  folders holding a ZraPack to measure, each in turn within every round, so
#            that a before and an after see the same machine (default build/linux/bin);
#            LABEL=BIN_DIR names it in the figures
# Environment: REPS=5 rounds; the best wall time of each ZraPack is kept, and the ideal
# is the best of one run per round. BENCH_OUT=bench/out scratch folder.
# RESULTS=bench/results.md where the "Pack schedule" section is written ("-": only printed).
#
# Prints one line per ZraPack: wall time, CPU time, the share of the processors busy
# (CPU / (wall x processors)), peak memory, and the ratio of wall time to the ideal and
# to the same ideal measured with every processor compressing at once (a processor is
# slower when all are busy). All archives must be byte for byte the same. Then, with the
# zra tool of build/linux/bin (or of the first BIN_DIR), the time that writing the
# payloads after the last small one takes once they are all packed (bench/tail_write.cpp).
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
corpus=${1:-$here/corpus-textures}
shift || true
bins=("$@")
[[ ${#bins[@]} -gt 0 ]] || bins=("$root/build/linux/bin")
labels=()
for k in "${!bins[@]}"; do
  if [[ ${bins[$k]} == *=* ]]; then
    labels[k]=${bins[$k]%%=*}
    bins[k]=${bins[$k]#*=}
  else
    labels[k]=${bins[$k]}
  fi
done
REPS=${REPS:-5}
out=${BENCH_OUT:-$here/out}
results=${RESULTS:-$here/results.md}

die() { echo "pack-schedule.sh: $*" >&2; exit 1; }
[[ -d $corpus ]] || die "no corpus at $corpus (run bench/make-corpus.sh --textures first)"
for b in "${bins[@]}"; do [[ -x $b/ZraPack ]] || die "no ZraPack in $b"; done
for t in taskset python3 g++ cmp; do command -v "$t" >/dev/null || die "$t is missing"; done
[[ -x /usr/bin/time ]] || die "/usr/bin/time is missing (apt-get install time)"
mkdir -p "$out"

g++ -std=c++20 -O2 "$here/zlib_ideal.cpp" -o "$out/zlib_ideal" -lz
cpus=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')
cpu_one=${cpus%%,*}
n=$(awk -F, '{print NF}' <<<"$cpus")
# Private copies, so that a rebuild during the run cannot mix two versions.
for k in "${!bins[@]}"; do cp "${bins[$k]}/ZraPack" "$out/ZraPack.$k"; done

echo "pack-schedule: $corpus: $(find "$corpus" -maxdepth 1 -type f | wc -l) files;" \
  "$n processors; best of $REPS; load average $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A best
ideal=""
for ((r = 0; r < REPS; r++)); do
  line=$(taskset -c "$cpu_one" "$out/zlib_ideal" "$corpus")
  s=$(awk '{print $8}' <<<"$line")
  if [[ -z $ideal ]] || awk -v a="$s" -v b="$ideal" 'BEGIN {exit !(a < b)}'; then ideal=$s; fi
  for k in "${!bins[@]}"; do
    # Deleted and synced first: writing into blocks just freed and not yet committed, or
    # with another run's pages still dirty, is several times slower on some file systems
    # and virtual disks, and would decide the figure by the order of the runs.
    rm -f "$out/schedule.$k.zra"
    sync
    taskset -c "$cpus" /usr/bin/time -f '%e %U %S %M' -o "$out/.time" \
      "$out/ZraPack.$k" "$corpus" "$out/schedule.$k.zra" >/dev/null
    t=$(tail -n 1 "$out/.time")
    if [[ -z ${best[$k]:-} ]] || awk -v a="${t%% *}" -v b="${best[$k]%% *}" 'BEGIN {exit !(a < b)}'; then
      best[$k]=$t
    fi
  done
done

per=$(awk -v s="$ideal" -v n="$n" 'BEGIN {print s / n}')
printf '  zlib -9 ideal: %.3f s single-thread CPU / %d = %.3f s\n' "$ideal" "$n" "$per"

# The same work with every processor busy at once: each one compresses the whole folder,
# and the median of their CPU times tells how much slower a processor runs zlib when all
# of them do (shared caches and memory, sibling threads of one core). Divided by the
# processor count, it is the wall time no packer can beat on this machine.
for c in ${cpus//,/ }; do
  taskset -c "$c" "$out/zlib_ideal" "$corpus" >"$out/loaded.$c" &
done
wait
loaded=$(cat "$out"/loaded.* | awk '{print $8}' | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
rm -f "$out"/loaded.*
per_loaded=$(awk -v s="$loaded" -v n="$n" 'BEGIN {print s / n}')
printf '  zlib -9 on all %d processors at once: median %.3f s CPU each (%.2fx alone) / %d = %.3f s\n' \
  "$n" "$loaded" "$(awk -v a="$loaded" -v b="$ideal" 'BEGIN {print a / b}')" "$n" "$per_loaded"
rows=()
for k in "${!bins[@]}"; do
  read -r w u s m <<<"${best[$k]}"
  awk -v b="${labels[$k]}" -v w="$w" -v u="$u" -v s="$s" -v m="$m" -v n="$n" -v p="$per" -v q="$per_loaded" 'BEGIN {
    printf "  %-40s wall %6.2f s  cpu %6.2f s  busy %3.0f %%  peak %6.1f MiB  %.2fx the ideal, %.2fx on all at once\n",
      b, w, u + s, 100 * (u + s) / (w * n), m / 1024, w / p, w / q }'
  rows+=("$(awk -v b="${labels[$k]}" -v w="$w" -v u="$u" -v s="$s" -v m="$m" -v n="$n" -v p="$per" -v q="$per_loaded" 'BEGIN {
    printf "| %s | %.2f | %.2f | %.0f %% | %.1f | %.2f | %.2f |", b, w, u + s, 100 * (u + s) / (w * n), m / 1024, w / p, w / q }')")
  [[ $k -eq 0 ]] || cmp "$out/schedule.0.zra" "$out/schedule.$k.zra" || die "the archives differ"
done

# The payloads after the last small one can be written only once it is packed, and it
# is packed last, as the filler that keeps every processor busy to the end; writing them
# then takes the time below, the second figure with writers at their own positions at
# once. Added to the all-at-once time, it is what ZraPack's schedule can reach here.
tail_line=""
zra_bin=$root/build/linux/bin/zra
[[ -x $zra_bin ]] || zra_bin=${bins[0]}/zra
if [[ -x $zra_bin ]]; then
  g++ -std=c++20 -O2 "$here/tail_write.cpp" -o "$out/tail_write" -pthread
  tail_offset=$("$zra_bin" list --json "$out/schedule.0.zra" | python3 -c '
import json, sys
d = json.load(sys.stdin)
e = d["entries"]
small = [i for i, x in enumerate(e) if x["size"] < 1 << 20]
last = small[-1] if small else -1
print(d["data_start"] + e[last + 1]["offset"] if last + 1 < len(e) else "")')
  if [[ -n $tail_offset ]]; then
    read -r _ tail_bytes _ tail_one _ tail_threads _ tail_many <<<"$("$out/tail_write" \
      "$out/schedule.0.zra" "$tail_offset" "$out/tail.bin" 8 5)"
    bound=$(awk -v a="$per_loaded" -v b="$tail_one" 'BEGIN {print a + b}')
    tail_line=$(awk -v m="$tail_bytes" -v o="$tail_one" -v t="$tail_threads" -v p="$tail_many" \
      -v b="$bound" -v i="$per" 'BEGIN {
      printf "Writing the %.1f MiB of payloads after the last small one into a fresh file takes %.3f s on one thread, %.3f s on %d threads at once; with the time on all at once, %.3f s (%.2fx the ideal): the best a schedule that keeps the small files as its last filler can reach here.",
        m / 1048576, o, p, t, b, b / i }')
    echo "  $tail_line"
  fi
fi

[[ $results != - ]] || exit 0
section=$(
  echo "## Pack schedule"
  echo
  echo "Produced by \`bench/pack-schedule.sh\`; do not edit by hand."
  echo
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC'); $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $n processors; source tree at commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
  echo "- Corpus: $(find "$corpus" -maxdepth 1 -type f | wc -l) files, $(du -sm "$corpus" | cut -f1) MiB (\`bench/make-corpus.sh --textures\`); best wall time of $REPS rounds, each ZraPack once per round. The ideal: single-thread zlib level-9 CPU time over all files, best of one run per round, / $n ($(printf '%.3f' "$per") s). On all at once: the median CPU time of zlib compressing the whole folder on every processor at the same time, / $n ($(printf '%.3f' "$per_loaded") s, $(awk -v a="$loaded" -v b="$ideal" 'BEGIN {printf "%.2f", a / b}')x the single-thread time): what no packer can beat here."
  [[ -z $tail_line ]] || echo "- $tail_line"
  echo
  echo "| ZraPack | wall s | CPU s | busy | peak MiB | × the ideal | × on all at once |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${rows[@]}"
)
python3 "$here/write_section.py" "$results" "$section"
echo "pack-schedule.sh: written to $results"
