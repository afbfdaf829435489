# The start that the zra benchmarks share, sourced after they set `name` (their file name
# without .sh) and `here` (their folder), with the script's own arguments: the folders,
# the corpus, the programs (built if absent, and copied, so that a rebuild during the
# run can't mix two versions), the log and the processors of the affinity mask.
# Sets root corpus REPS bin out results log cpus_all nall, and defines die.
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
