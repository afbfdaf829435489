#!/usr/bin/env bash
# Runs the golden cases of ZraPack and ZraUnpack: each folder cases/PROGRAM/CASE is one
# run of PROGRAM in a scratch folder of its own, and holds
#   args      the arguments, one a line (an empty line is an empty argument; no file or
#             an empty file: none); @DIR@ stands for the scratch folder as the program
#             sees it, @SEP@ for its path delimiter
#   setup     optional: bash run in the scratch folder first to make the input; `gen`
#             is make.pl (gen sample N SEED, gen noise N SEED, gen archive OUT)
#   stdin     optional: the program's standard input (else /dev/null)
#   env       optional: extra environment entries, one a line
#   fault     optional: a file operation made to fail through the LD_PRELOAD library
#             (Linux programs only):
#               at N ERRNO OPERATION   the N-th time OPERATION ("write out.zra") comes
#               walk ERRNO...          every operation of a clean run in turn, with each
#                                      errno; the endings go to the expected file matrix
#   native-only  optional: why the case is not run against the Windows programs
# and what the run must give:
#   stdout, stderr, status   byte for byte; the failure report's code address is masked
#                            as XXXXXXXX and its module name is given without ".exe"
#   tree      every entry left in the scratch folder: kind, mode, size and SHA-256 of
#             each file (the archive written among them), the target of each link
#   matrix    for a walk: one line for each operation and errno
# An expected file NAME.wine, where present, holds what the Windows programs give
# instead, where they legitimately differ (short names, collation, path forms).
#
# Usage: run.sh --pack PATH --unpack PATH [--interposer PATH] [CASE_DIR...]
# With no case folders, runs every case. ZRA_TEST_PACK and ZRA_TEST_UNPACK (with
# ZRA_TEST_RUNNER, e.g. wine64) name the Windows programs to run instead, as for the
# other end-to-end tests. ZRA_UPDATE_GOLDEN=1 rewrites the expected files from the runs.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
pack="" unpack="" interposer=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --pack) pack="$2"; shift 2 ;;
    --unpack) unpack="$2"; shift 2 ;;
    --interposer) interposer="$2"; shift 2 ;;
    *) break ;;
  esac
done
cases=("$@")
# The runs start in their scratch folders: absolute paths only.
absolute() { [[ -z "$1" || "$1" == /* ]] && printf '%s' "$1" || printf '%s/%s' "$PWD" "$1"; }
pack="$(absolute "$pack")" unpack="$(absolute "$unpack")" interposer="$(absolute "$interposer")"
if [[ ${#cases[@]} -eq 0 ]]; then
  for c in "$here"/cases/*/*/; do cases+=("${c%/}"); done
fi

wine=""
if [[ -n "${ZRA_TEST_PACK:-}" || -n "${ZRA_TEST_UNPACK:-}" ]]; then
  wine="${ZRA_TEST_RUNNER:-wine64}"
  pack="${ZRA_TEST_PACK:-$pack}"
  unpack="${ZRA_TEST_UNPACK:-$unpack}"
fi
update=0
[[ "${ZRA_UPDATE_GOLDEN:-}" == 1 ]] && update=1
# One processor, so that the k-th file operation of a run is the same in every run.
first_cpu="$(taskset -pc $$ 2>/dev/null | sed -n 's/.*: *\([0-9]*\).*/\1/p')"

gen() { perl "$here/make.pl" "$@"; }
export -f gen
export here

# The program's view of a Linux path: as it is, or on drive Z: with backslashes.
native_path() {
  if [[ -n "$wine" ]]; then
    local p="Z:$1"
    printf '%s' "${p//\//\\}"
  else
    printf '%s' "$1"
  fi
}

# Masks the code address and the module's ".exe", and the scratch folder's path.
normalize() {
  local dir="$1" ndir
  ndir="$(native_path "$dir")"
  DIR="$dir" NDIR="$ndir" perl -0777 -pe '
    s/^(Exception \S+ in module \S+?)(?:\.exe)? at [0-9A-F]{8}\./$1 at XXXXXXXX./mg;
    s/\Q$ENV{NDIR}\E/\@DIR\@/g;
    s/\Q$ENV{DIR}\E/\@DIR\@/g;'
}

# Every entry under the current folder, sorted by path.
tree_of() {
  find . -mindepth 1 -print0 | LC_ALL=C sort -z | while IFS= read -r -d '' p; do
    p="${p#./}"
    if [[ -L "$p" ]]; then
      printf 'link %s -> %s\n' "$p" "$(readlink "$p")"
    elif [[ -d "$p" ]]; then
      printf 'dir  %s %s\n' "$(stat -c %a "$p")" "$p"
    elif [[ -f "$p" ]]; then
      printf 'file %s %s %s %s\n' "$(stat -c %a "$p")" "$(stat -c %s "$p")" \
        "$(sha256sum <"$p" | cut -c1-64)" "$p"
    else
      printf 'other %s %s\n' "$(stat -c %F "$p")" "$p"
    fi
  done
}

# One line of escaped text: \r, \n and every byte outside printable ASCII as \xNN.
escape() {
  perl -0777 -ne 's/\r/\\r/g; s/\n/\\n/g; s/([^\x20-\x7e])/sprintf("\\x%02X", ord $1)/ge; print'
}

# Runs the case's program once in `dir` (made and set up afresh); writes out, err and
# status into `res`. Further arguments are extra environment entries.
run_once() {
  local case="$1" dir="$2" res="$3"
  shift 3
  local program prog
  program="$(basename "$(dirname "$case")")"
  case "$program" in
    ZraPack) prog="$pack" ;;
    ZraUnpack) prog="$unpack" ;;
    *) echo "unknown program $program" >&2; return 2 ;;
  esac
  rm -rf "$dir" && mkdir -p "$dir" "$res"
  if [[ -f "$case/setup" ]]; then
    (cd "$dir" && bash -euo pipefail "$case/setup") || { echo "--- $case: setup failed" >&2; return 2; }
  fi
  local args=() line ndir sep
  ndir="$(native_path "$dir")"
  sep=/
  [[ -n "$wine" ]] && sep='\'
  if [[ -f "$case/args" ]]; then
    while IFS= read -r line || [[ -n "$line" ]]; do
      line="${line//@DIR@/$ndir}"
      args+=("${line//@SEP@/$sep}")
    done <"$case/args"
  fi
  local env=(-u LANG -u LANGUAGE)
  for v in $(env | sed -n 's/^\(LC_[A-Z_]*\)=.*/\1/p'); do env+=(-u "$v"); done
  local cmd=()
  if [[ -n "$wine" ]]; then
    env+=(LC_ALL=C.UTF-8 WINEDEBUG=-all)
    cmd=("$wine" "$prog")
  else
    env+=(LC_ALL=C)
    cmd=("$prog")
  fi
  if [[ -f "$case/env" ]]; then
    while IFS= read -r line; do [[ -n "$line" ]] && env+=("$line"); done <"$case/env"
  fi
  env+=("$@")
  local input=/dev/null
  [[ -f "$case/stdin" ]] && input="$case/stdin"
  local pin=()
  [[ $# -gt 0 && -n "$first_cpu" ]] && pin=(taskset -c "$first_cpu")
  (cd "$dir" && "${pin[@]}" env "${env[@]}" "${cmd[@]}" "${args[@]}" <"$input" >"$res/out.raw" 2>"$res/err.raw")
  echo $? >"$res/status"
  normalize "$dir" <"$res/out.raw" >"$res/stdout"
  normalize "$dir" <"$res/err.raw" >"$res/stderr"
  (cd "$dir" && tree_of) >"$res/tree"
  chmod -R u+rwx "$dir" 2>/dev/null
}

# The operations of a clean traced run, one a line.
trace_steps() {
  tail -n +3 "$1"
}

# Compares (or, updating, writes) the expected file `name` of `case` with `actual`.
failed=0
check() {
  local case="$1" name="$2" actual="$3"
  local expected="$case/$name"
  if [[ -n "$wine" && ( -f "$expected.wine" || ( $update == 1 && -f "$expected" ) ) ]]; then
    if [[ $update == 1 ]]; then
      if cmp -s "$actual" "$expected"; then rm -f "$expected.wine"; else cp "$actual" "$expected.wine"; fi
      return
    fi
    expected="$expected.wine"
  fi
  if [[ $update == 1 ]]; then
    cp "$actual" "$expected"
    return
  fi
  if ! cmp -s "$actual" "$expected"; then
    echo "--- ${case#"$here"/cases/}: $name differs (expected, then actual):"
    diff -a "$expected" "$actual" | head -40
    failed=$((failed + 1))
  fi
}

scratch="$(mktemp -d)"
trap 'chmod -R u+rwx "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT
passed=0 skipped=0
for case in "${cases[@]}"; do
  case="$(cd "$case" && pwd)"
  label="${case#"$here"/cases/}"
  if [[ -n "$wine" && -f "$case/native-only" ]]; then
    echo "skip $label (native only: $(head -n1 "$case/native-only"))"
    skipped=$((skipped + 1))
    continue
  fi
  if [[ -f "$case/fault" && -z "$interposer" ]]; then
    echo "skip $label (no --interposer)"
    skipped=$((skipped + 1))
    continue
  fi
  dir="$scratch/run"
  res="$scratch/res"
  before=$failed
  if [[ -f "$case/fault" ]]; then
    read -r mode rest <"$case/fault"
    preload=("LD_PRELOAD=$interposer" "ZRA_FAULT_TRACE=$scratch/trace")
    run_once "$case" "$dir" "$res" "${preload[@]}" ZRA_FAULT_AT=0
    mapfile -t steps < <(trace_steps "$scratch/trace")
    if [[ "$mode" == at ]]; then
      read -r nth errno op <<<"$rest"
      k=0 seen=0
      for i in "${!steps[@]}"; do
        if [[ "${steps[$i]}" == "$op" ]]; then
          seen=$((seen + 1))
          [[ $seen == "$nth" ]] && { k=$((i + 1)); break; }
        fi
      done
      if [[ $k == 0 ]]; then
        echo "--- $label: the clean run has no $op number $nth"
        failed=$((failed + 1))
        continue
      fi
      run_once "$case" "$dir" "$res" "${preload[@]}" "ZRA_FAULT_AT=$k" "ZRA_FAULT_ERRNO=$errno"
    else
      # The clean run's results are the case's stdout, stderr, status and tree; each
      # operation is named by its text and how many times it came before.
      read -r -a errnos <<<"$rest"
      declare -A times=()
      : >"$scratch/matrix"
      for i in "${!steps[@]}"; do
        op="${steps[$i]}"
        times[$op]=$((${times[$op]:-0} + 1))
        for errno in "${errnos[@]}"; do
          run_once "$case" "$dir" "$scratch/one" "${preload[@]}" "ZRA_FAULT_AT=$((i + 1))" \
            "ZRA_FAULT_ERRNO=$errno"
          {
            printf '%s #%d %s: status %s\n' "$op" "${times[$op]}" "$errno" "$(cat "$scratch/one/status")"
            printf '  out %s\n' "$(escape <"$scratch/one/stdout")"
            [[ -s "$scratch/one/stderr" ]] && printf '  err %s\n' "$(escape <"$scratch/one/stderr")"
            printf '  tree %s\n' "$(sha256sum <"$scratch/one/tree" | cut -c1-16)"
          } >>"$scratch/matrix"
        done
      done
      unset times
      check "$case" matrix "$scratch/matrix"
      run_once "$case" "$dir" "$res"
    fi
  else
    run_once "$case" "$dir" "$res"
  fi
  for name in stdout stderr status tree; do
    check "$case" "$name" "$res/$name"
  done
  if [[ $failed == "$before" ]]; then passed=$((passed + 1)); else echo "FAIL $label"; fi
done
echo "$passed passed, $skipped skipped$([[ $failed -gt 0 ]] && echo ", some FAILED")"
[[ $update == 1 ]] && echo "expected files rewritten (ZRA_UPDATE_GOLDEN=1)"
[[ $failed == 0 ]]
