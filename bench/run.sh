#!/usr/bin/env bash
# Benchmark of ZraPack and ZraUnpack against zip/unzip, tar with pigz, 7-Zip's
# zip, a plain tar (the floor) and the zlib level-9 ideal, on 1 processor and
# on all processors of the affinity mask.
#
# Usage: bench/run.sh [CORPUS]      (default: bench/corpus, see make-corpus.sh)
#
# Environment:
#   REPS=3          timed runs per measurement; the best wall time is kept
#   WARMUP=1        untimed runs before them (the page cache cannot be dropped)
#   SLOW_SECONDS=30 a warm-up longer than this is followed by REPS_SLOW runs
#   REPS_SLOW=1
#   ZRA_BIN=build/linux/bin  where ZraPack and ZraUnpack are (built if absent)
#   BENCH_OUT=bench/out      scratch folder for archives and extractions
#   RESULTS=bench            where results.md and throughput.svg are written
#   BEFORE_BIN=              a folder holding another ZraPack and ZraUnpack (an older
#                            build, say), timed beside these in the same run, so that a
#                            change is measured on the same machine state
#
# Writes bench/results.md and bench/throughput.svg, prints the table.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
corpus_arg=${1:-$here/corpus}
REPS=${REPS:-3}
WARMUP=${WARMUP:-1}
SLOW_SECONDS=${SLOW_SECONDS:-30}
REPS_SLOW=${REPS_SLOW:-1}
bin=${ZRA_BIN:-$root/build/linux/bin}
out=${BENCH_OUT:-$here/out}
results=${RESULTS:-$here}

die() { echo "run.sh: $*" >&2; exit 1; }

[[ -d $corpus_arg ]] || die "no corpus at $corpus_arg (run bench/make-corpus.sh first)"
corpus=$(cd "$corpus_arg" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
case "$out/" in "$corpus"/*) die "the scratch folder must not lie inside the corpus" ;; esac

# Tools: install what is missing when root.
need=()
command -v zip >/dev/null || need+=(zip)
command -v unzip >/dev/null || need+=(unzip)
command -v pigz >/dev/null || need+=(pigz)
command -v 7z >/dev/null || need+=(p7zip-full)
[[ -x /usr/bin/time ]] || need+=(time)
command -v g++ >/dev/null || need+=(g++)
[[ -f /usr/include/zlib.h ]] || need+=(zlib1g-dev)
if [[ ${#need[@]} -gt 0 ]]; then
  [[ $(id -u) -eq 0 ]] || die "missing packages: ${need[*]} (install them with apt-get)"
  echo "run.sh: installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null ||
    { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null; }
fi
for t in zip unzip pigz 7z tar taskset python3 g++ cmp; do
  command -v "$t" >/dev/null || die "$t is missing"
done

if [[ ! -x $bin/ZraPack || ! -x $bin/ZraUnpack ]]; then
  echo "run.sh: building ZraPack and ZraUnpack"
  (cd "$root" && cmake --preset linux >/dev/null && cmake --build --preset linux -j"$(nproc)" >/dev/null)
fi
[[ -x $bin/ZraPack && -x $bin/ZraUnpack ]] || die "ZraPack/ZraUnpack not found in $bin"
# Private copies, so that a rebuild during the run cannot mix two versions.
bin_built=$(date -u -r "$bin/ZraPack" '+%Y-%m-%d %H:%M UTC')
mkdir -p "$out/bin"
cp "$bin/ZraPack" "$bin/ZraUnpack" "$out/bin/"
bin=$out/bin
before=${BEFORE_BIN:-}
if [[ -n $before ]]; then
  [[ -x $before/ZraPack && -x $before/ZraUnpack ]] || die "no ZraPack and ZraUnpack in $before"
  mkdir -p "$out/before"
  cp "$before/ZraPack" "$before/ZraUnpack" "$out/before/"
  before=$out/before
fi

g++ -std=c++20 -O2 "$here/zlib_ideal.cpp" -o "$out/zlib_ideal" -lz

# Processors: the whole affinity mask, and its first processor alone.
cpus_all=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')
cpu_one=${cpus_all%%,*}
nall=$(awk -F, '{print NF}' <<<"$cpus_all")
procs_list=(1)
[[ $nall -gt 1 ]] && procs_list+=("$nall")

log=$out/bench.log
tsv=$out/results.tsv
verify=$out/verify.txt
: >"$log"
: >"$verify"
printf 'phase\ttool\tprocs\twall\tuser\tsys\tmaxrss_kb\tout_bytes\treps\n' >"$tsv"

corpus_bytes=$(find "$corpus" -maxdepth 1 -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
corpus_files=$(find "$corpus" -maxdepth 1 -type f | wc -l)
echo "run.sh: corpus $corpus: $corpus_files files, $((corpus_bytes / 1000000)) MB; processors 1 and $nall; best of $REPS"

tree_bytes() { find "$1" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }

# timed CPUS CMD...: runs CMD pinned to CPUS, prints "wall user sys maxrss_kb".
timed() {
  local cpus=$1 tf=$out/.time
  shift
  if ! taskset -c "$cpus" /usr/bin/time -f '%e %U %S %M' -o "$tf" "$@" >/dev/null 2>>"$log"; then
    tail -n 20 "$log" >&2
    die "command failed: $*"
  fi
  tail -n 1 "$tf"
}

# prepare MODE TARGET: clears the output of the previous run (not timed).
prepare() {
  case $1 in
    file) rm -f "$2" ;;
    fresh) rm -rf "$2" ;;
    dir) rm -rf "$2" && mkdir -p "$2" ;;
  esac
  sync
}

# measure PHASE TOOL PROCS MODE TARGET CMD...
measure() {
  local phase=$1 tool=$2 p=$3 mode=$4 target=$5
  shift 5
  local cpus=$cpus_all reps=$REPS i r best="" size w u s m
  [[ $p == 1 ]] && cpus=$cpu_one
  for ((i = 0; i < WARMUP; i++)); do
    prepare "$mode" "$target"
    r=$(timed "$cpus" "$@")
    if awk -v w="${r%% *}" -v s="$SLOW_SECONDS" 'BEGIN {exit !(w > s)}'; then reps=$REPS_SLOW; fi
  done
  for ((i = 0; i < reps; i++)); do
    prepare "$mode" "$target"
    r=$(timed "$cpus" "$@")
    if [[ -z $best ]] || awk -v a="${r%% *}" -v b="${best%% *}" 'BEGIN {exit !(a < b)}'; then best=$r; fi
  done
  if [[ -d $target ]]; then size=$(tree_bytes "$target"); else size=$(stat -c %s "$target"); fi
  read -r w u s m <<<"$best"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$phase" "$tool" "$p" "$w" "$u" "$s" "$m" "$size" "$reps" >>"$tsv"
  printf '  %-7s %-14s p=%-3s wall %7.2f s  cpu %7.2f s  peak %7.1f MiB  out %8.1f MB  (best of %d)\n' \
    "$phase" "$tool" "$p" "$w" "$(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}')" \
    "$(awk -v m="$m" 'BEGIN {print m / 1024}')" "$(awk -v b="$size" 'BEGIN {print b / 1e6}')" "$reps"
}

# measure_ideal PROCS: zlib alone over every file on one processor, best of REPS, kept
# for the ratios at PROCS processors.
declare -A ideal
measure_ideal() {
  local i r best=""
  for ((i = 0; i < REPS; i++)); do
    r=$(taskset -c "$cpu_one" "$out/zlib_ideal" "$corpus")
    if [[ -z $best ]] || awk -v a="$(awk '{print $8}' <<<"$r")" -v b="$(awk '{print $8}' <<<"$best")" \
      'BEGIN {exit !(a < b)}'; then best=$r; fi
  done
  ideal[$1]=$best
  echo "  zlib ideal (single thread, processor $cpu_one): $best"
}

check() { # check LABEL CMD...: records whether CMD succeeds, with its first output line
  local label=$1 o rc=0
  shift
  o=$("$@" 2>&1) || rc=$?
  printf '%s\n' "$o" >>"$log"
  o=${o%%$'\n'*}
  if [[ $rc -eq 0 ]]; then
    echo "ok   $label${o:+: $o}" >>"$verify"
  else
    echo "FAIL $label${o:+: $o}" >>"$verify"
    echo "run.sh: verification failed: $label${o:+: $o}" >&2
  fi
}
check_tree() { check "$1" python3 "$here/verify_tree.py" "${@:2}"; }

for p in "${procs_list[@]}"; do
  echo "run.sh: $p processor(s)"
  zra=$out/zra.$p.zra zipf=$out/zip.$p.zip tgz=$out/pigz.$p.tgz sz=$out/7z.$p.zip tarf=$out/plain.$p.tar
  x=$out/extract

  measure pack ZraPack "$p" file "$zra" "$bin/ZraPack" "$corpus" "$zra"
  measure extract ZraUnpack "$p" fresh "$x" "$bin/ZraUnpack" "$zra" "$x" /F
  check_tree "ZraUnpack p=$p (names upper-cased)" --upper "$corpus" "$x"
  if [[ -n $before ]]; then
    measure pack "ZraPack (before)" "$p" file "$zra.before" "$before/ZraPack" "$corpus" "$zra.before"
    check "ZraPack and the one before write the same archive at p=$p" cmp "$zra" "$zra.before"
    measure extract "ZraUnpack (before)" "$p" fresh "$x" "$before/ZraUnpack" "$zra" "$x" /F
    check_tree "ZraUnpack (before) p=$p (names upper-cased)" --upper "$corpus" "$x"
  fi
  # The ideal is measured next to ZraPack and ZraUnpack, so that a machine whose speed
  # drifts during the run (a shared host) does not skew their ratios to it.
  measure_ideal "$p"

  measure pack "zip -9" "$p" file "$zipf" env -C "$corpus" zip -9 -r -q "$zipf" .
  measure extract "unzip" "$p" fresh "$x" unzip -q "$zipf" -d "$x"
  check_tree "zip/unzip p=$p" "$corpus" "$x"

  measure pack "tar|pigz -9" "$p" file "$tgz" \
    bash -c 'set -o pipefail; tar -C "$1" -cf - . | pigz -9 -p "$2" >"$3"' _ "$corpus" "$p" "$tgz"
  measure extract "pigz -d|tar" "$p" dir "$x" \
    bash -c 'set -o pipefail; pigz -d -p "$2" <"$1" | tar -C "$3" -xf -' _ "$tgz" "$p" "$x"
  check_tree "tar|pigz p=$p" "$corpus" "$x"

  measure pack "7z zip -mx=9" "$p" file "$sz" \
    env -C "$corpus" 7z a -tzip -mx=9 "-mmt=$p" -bd -bso0 -bsp0 "$sz" .
  measure extract "7z x" "$p" fresh "$x" 7z x -y "-mmt=$p" -bd -bso0 -bsp0 "-o$x" "$sz"
  check_tree "7z p=$p" "$corpus" "$x"

  measure pack "tar (floor)" "$p" file "$tarf" tar -C "$corpus" -cf "$tarf" .
  measure extract "tar x (floor)" "$p" dir "$x" tar -C "$x" -xf "$tarf"
  check_tree "tar p=$p" "$corpus" "$x"
  rm -rf "$x"
done

if [[ ${#procs_list[@]} -gt 1 ]]; then
  check "ZraPack archives at 1 and $nall processors are byte-identical" \
    cmp "$out/zra.1.zra" "$out/zra.$nall.zra"
fi

{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n1)"
  echo "nproc=$nall"
  echo "commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$root" diff --quiet HEAD -- packer unpacker archive compression platform 2>/dev/null || echo ' (with uncommitted changes)')"
  echo "built=$bin_built"
  echo "corpus_files=$corpus_files"
  echo "corpus_bytes=$corpus_bytes"
  echo "corpus_kinds=$(find "$corpus" -maxdepth 1 -type f -printf '%f\n' | sed 's/.*\.//' | tr 'A-Z' 'a-z' | sort | uniq -c | awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2}')"
  for p in "${procs_list[@]}"; do echo "ideal_$p=${ideal[$p]}"; done
  echo "reps=$REPS"
  echo "warmup=$WARMUP"
  echo "slow_seconds=$SLOW_SECONDS"
  echo "reps_slow=$REPS_SLOW"
  echo "versions=zlib $(awk '/define ZLIB_VERSION/ {gsub(/"/, "", $3); print $3}' /usr/include/zlib.h), $(zip -v | sed -n '2p' | sed 's/^ *This is //; s/,* by.*//'), $(pigz --version 2>&1), $(7z | sed -n '2p' | cut -d: -f1 | sed 's/ *$//'), $(tar --version | head -n1)"
} >"$out/meta.txt"

mkdir -p "$results"
python3 "$here/report.py" "$out" "$results/results.md" "$results/throughput.svg"

if grep -q '^FAIL' "$verify"; then
  cat "$verify" >&2
  die "some round trips failed"
fi
echo "run.sh: all round trips verified; wrote $results/results.md and $results/throughput.svg"
