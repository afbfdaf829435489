# The start that the zra benchmarks share, sourced after they set `name` (their file name
# without .sh) and `here` (their folder), with the script's own arguments: the folders,
# the corpus, the programs (built if absent, and copied, so that a rebuild during the
# run can't mix two versions), the log and the processors of the affinity mask.
# Sets root corpus REPS bin out results log cpus_all nall corpus_files corpus_mb, and
# defines die, best (the timing of one command), mib and ratio.
export LC_ALL=C

root=$(cd "$here/.." && pwd)
corpus_arg=${1:-$here/corpus}
REPS=${REPS:-3}
bin=${ZRA_BIN:-$root/build/linux/bin}
out=${BENCH_OUT:-$here/out/$name}
results=${RESULTS-$here/results.md}

die() {
  echo "$name.sh: $*" >&2
  exit 1
}

[[ -d $corpus_arg ]] || die "no corpus at $corpus_arg (run bench/make-corpus.sh first)"
corpus=$(cd "$corpus_arg" && pwd)
[[ $REPS =~ ^[1-9][0-9]*$ ]] || die "REPS must be a positive number"
[[ -x /usr/bin/time ]] || die "/usr/bin/time is missing (apt-get install time)"
if [[ ! -x $bin/zra || ! -x $bin/ZraPack || ! -x $bin/ZraUnpack ]]; then
  echo "$name.sh: building the programs"
  (cd "$root" && cmake --preset linux >/dev/null && cmake --build --preset linux -j"$(nproc)" >/dev/null)
fi
for program in ZraPack ZraUnpack zra; do
  [[ -x $bin/$program ]] || die "$bin/$program not found"
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
case "$out/" in "$corpus"/*) die "the scratch folder must not lie inside the corpus" ;; esac
mkdir -p "$out/bin"
cp "$bin/ZraPack" "$bin/ZraUnpack" "$bin/zra" "$out/bin/"
bin=$out/bin
log=$out/bench.log
: >"$log"

cpus_all=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')
nall=$(awk -F, '{print NF}' <<<"$cpus_all")

corpus_files=$(find "$corpus" -maxdepth 1 -type f | wc -l)
corpus_mb=$(find "$corpus" -maxdepth 1 -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.1f", s / 1e6 }')

# best CPUS PREPARE CMD...: one warm-up, then REPS timed runs of CMD pinned to CPUS, each
# after the (untimed) shell command PREPARE, and a sync when best_sync is set, so that
# no run pays for the last one's writing; prints the best "wall peak_kib" and fails
# when a run does.
best_sync=""
best() {
  local cpus=$1 prepare=$2 tf=$out/.time i wall peak best_wall="" best_peak=""
  shift 2
  for ((i = 0; i <= REPS; i++)); do
    eval "$prepare"
    [[ -z $best_sync ]] || sync
    if ! taskset -c "$cpus" /usr/bin/time -f '%e %M' -o "$tf" "$@" >/dev/null 2>>"$log"; then
      tail -n 5 "$log" >&2
      die "failed: $*"
    fi
    ((i == 0)) && continue
    read -r wall peak < <(tail -n 1 "$tf")
    if [[ -z $best_wall ]] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best_wall=$wall
      best_peak=$peak
    fi
  done
  echo "$best_wall $best_peak"
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
