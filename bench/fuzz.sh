#!/usr/bin/env bash
# Builds the fuzz preset and runs each libFuzzer target of tests/fuzz in turn, each for
# the full SECONDS, starting from a scratch copy of its seed corpus (the committed seeds
# never grow). Prints per target the executions, the coverage (cov: edges, ft: features)
# and any finding, and exits non-zero when a target found something.
#
# Usage: bench/fuzz.sh SECONDS [TARGET...]
#
# Environment:
#   FUZZ_JOBS=1   processes per target; above 1 libFuzzer's fork mode runs that many
#   FUZZ_OUT=build/fuzz/findings   where crash, leak, timeout and oom inputs are kept,
#                                  with the log of the run that found them
# Reproduce a finding with: build/fuzz/tests/bin/TARGET FILE
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

usage() {
  echo "usage: bench/fuzz.sh SECONDS [TARGET...]" >&2
  exit 2
}
[[ $# -ge 1 && $1 =~ ^[1-9][0-9]*$ ]] || usage
seconds=$1
shift
targets=("$@")
((${#targets[@]} > 0)) || targets=(unpack_fuzz decompress_fuzz names_fuzz image_fuzz zra_read_fuzz view_fuzz)
jobs=${FUZZ_JOBS:-1}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || usage
out=${FUZZ_OUT:-$root/build/fuzz/findings}

# Inputs longer than this add time, not paths; names are short.
max_len() {
  case $1 in
    names_fuzz) echo 1024 ;;
    view_fuzz) echo 4096 ;;
    *) echo 65536 ;;
  esac
}

echo "==== Building the fuzz preset ===="
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc 2>/dev/null || echo 2)"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zra-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

status=0
for target in "${targets[@]}"; do
  binary=build/fuzz/tests/bin/$target
  seeds=tests/fuzz/corpus/$target
  [[ -x $binary && -d $seeds ]] || {
    echo "fuzz.sh: no target $target" >&2
    exit 2
  }
  work=$scratch/$target
  mkdir -p "$work" "$out/$target"
  cp "$seeds"/* "$work"/
  log=$scratch/$target.log
  echo "==== $target: $seconds s, $jobs process(es) ===="
  flags=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len="$(max_len "$target")"
    -print_final_stats=1 -artifact_prefix="$out/$target/")
  ((jobs > 1)) && flags+=(-fork="$jobs")
  rc=0
  "$binary" "$work" "${flags[@]}" >"$log" 2>&1 || rc=$?

  # The last status line: "#N DONE cov: C ft: F corp: ..." (fork mode: "#N: cov: C ...").
  last=$(grep -E '^#[0-9]+:?[[:space:]]' "$log" | grep ' cov: ' | tail -n 1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [[ -n $execs ]] || execs=$(sed -E -n 's/^#([0-9]+).*/\1/p' <<<"$last")
  cov=$(sed -E -n 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -E -n 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  corpus=$(find "$work" -type f | wc -l)
  echo "$target: ${execs:-?} executions, cov ${cov:-?}, ft ${ft:-?}, corpus $corpus inputs"

  mapfile -t found < <(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log")
  if ((rc != 0 || ${#found[@]} > 0)); then
    status=1
    cp "$log" "$out/$target/$(date +%Y%m%d-%H%M%S).log"
    echo "$target: FINDING (exit status $rc)" >&2
    grep -E 'finding:|ERROR:|SUMMARY:|^==[0-9]+==' "$log" | head -n 20 >&2 || true
    for f in "${found[@]}"; do
      echo "$target: input kept as $f" >&2
    done
    echo "$target: log kept in $out/$target/" >&2
  fi
done
exit "$status"
