#!/usr/bin/env bash
# zra.exe under Wine beside the Linux zra, on the same machine and the same archive, in
# one run: `extract` of the whole archive and `thumbs` of its images. Prints both
# wall and CPU times side by side and Wine's overhead (Windows over Linux), and writes
# the table into the "zra.exe under Wine" section of bench/results.md. No target: the
# figures say what a Windows user under Wine pays, not what Windows itself would.
#
# Usage: bench/wine.sh [CORPUS]      (default: bench/corpus, see make-corpus.sh; a
#                                     small one, CORPUS_CAP_MB=40, is enough)
#
# Environment:
#   REPS=3                   timed runs per measurement; the best wall time is kept
#   ZRA_BIN=build/linux/bin  the Linux programs (built if absent)
#   ZRA_EXE=build/windows/bin/zra.exe  the Windows zra
#   BENCH_OUT=bench/out/wine  scratch folder
#   RESULTS=bench/results.md where the section is written (empty or "-": only printed)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
name=wine
# shellcheck source=bench/zra_common.sh
source "$here/zra_common.sh"
exe=${ZRA_EXE:-$root/build/windows/bin/zra.exe}
[[ -f $exe ]] || die "$exe is not built (cmake --build --preset windows)"

export PATH="/usr/lib/wine:$PATH"
export WINEPREFIX="$root/build/wine"
export WINEDEBUG=-all
command -v wine64 >/dev/null || die "wine64 is missing (apt-get install wine64)"
# One Wine server for every run, so that no run pays for its start.
bash "$root/tests/windows/wine.sh" start >/dev/null
trap 'bash "$root/tests/windows/wine.sh" stop >/dev/null' EXIT

rm -f "$out/corpus.zra"
"$bin/zra" pack -q "$corpus" "$out/corpus.zra"
entries=$("$bin/zra" list "$out/corpus.zra" | wc -l)
mib=$(($(stat -c %s "$out/corpus.zra") >> 20))

# Best wall time of REPS runs of the command, and its CPU time: "wall cpu".
measure() {
  local best="" best_cpu="" t
  for ((i = 0; i < REPS; ++i)); do
    rm -rf "$out/x" && mkdir "$out/x"
    /usr/bin/time -f '%e %U %S' -o "$out/time" "$@" >/dev/null 2>"$out/err" ||
      die "$* failed: $(cat "$out/err")"
    read -r wall user sys <"$out/time"
    if [[ -z $best ]] || awk -v a="$wall" -v b="$best" 'BEGIN{exit !(a < b)}'; then
      best=$wall
      best_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u + s}')
    fi
  done
  echo "$best $best_cpu"
}

# Wine takes the names on disk in the locale's character set: in the C locale of the
# rest of this script, a name beyond ASCII could not be created.
wine=(env LC_ALL=C.UTF-8 wine64)
rows=()
for what in extract thumbs; do
  case $what in
    extract) args=(extract -q "$out/corpus.zra" -C "$out/x") ;;
    thumbs) args=(thumbs -q "$out/corpus.zra" -o "$out/x/sheet.png" --size 64) ;;
  esac
  read -r lw lc < <(measure "$bin/zra" "${args[@]}")
  read -r ww wc < <(measure "${wine[@]}" "$exe" "${args[@]}")
  ratio=$(awk -v w="$ww" -v l="$lw" 'BEGIN{printf "%.2f", (l > 0 ? w / l : 0)}')
  rows+=("| \`zra $what\` | $lw | $lc | $ww | $wc | ${ratio}x |")
done
# The start alone: what Wine costs a program that does nothing.
read -r lv _ < <(measure "$bin/zra" --version)
read -r wv _ < <(measure "${wine[@]}" "$exe" --version)
rows+=("| \`zra --version\` (the start alone) | $lv | | $wv | | |")

section=$(
  echo "## zra.exe under Wine"
  echo
  echo "Produced by \`bench/wine.sh\`; do not edit by hand."
  echo
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC'); $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) processors; $(wine64 --version); source tree at commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
  echo "- Archive: $entries entries, $mib MiB, packed from $(basename "$corpus") (bench/make-corpus.sh); \`extract -q ARCHIVE -C DIR\` and \`thumbs -q ARCHIVE -o SHEET.png --size 64\`; best wall time of $REPS runs, one Wine server kept running. Wine's overhead is the Windows wall time over the Linux one; it holds Wine's start, its file system layer and mingw's runtime, not what Windows itself would take. CPU time is the program's own (user + sys), without the Wine server's."
  echo
  echo "| command | Linux wall s | Linux CPU s | Wine wall s | Wine CPU s | Wine / Linux |"
  echo "|---|---:|---:|---:|---:|---:|"
  printf '%s\n' "${rows[@]}"
)
echo "$section"
if [[ -n $results && $results != - ]]; then
  python3 "$here/write_section.py" "$results" "$section"
  echo "wine.sh: written to $results"
fi
