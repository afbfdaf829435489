#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the project's non-test .cpp
# files, using the compile database of the linux build (configured if missing).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")"

if ! command -v clang-tidy >/dev/null 2>&1; then
  echo "clang-tidy not found; on Debian: apt-get install clang-tidy" >&2
  exit 1
fi

db=build/linux/compile_commands.json
if [[ ! -f "$db" ]]; then
  echo "==== Configuring (linux) for the compile database ===="
  cmake --preset linux
fi

root="$(pwd -P)"
# Every source file the build compiles, minus the tests.
mapfile -t files < <(
  grep -o '"file": *"[^"]*"' "$db" | sed 's/^"file": *"\(.*\)"$/\1/' |
    grep -F "$root/" | grep -v -e "^$root/tests/" -e "^$root/build/" |
    grep '\.cpp$' | sort -u
)

if ((${#files[@]} == 0)); then
  echo "No source files found in $db" >&2
  exit 1
fi

echo "==== clang-tidy over ${#files[@]} files ($(nproc) jobs) ===="
# -Wno-unknown-warning-option: the database holds GCC's flags. The filter drops
# clang-tidy's "N warnings generated." counts of suppressed diagnostics.
set +e
printf '%s\0' "${files[@]}" |
  xargs -0 -n1 -P"$(nproc)" clang-tidy -p build/linux --quiet \
    --extra-arg=-Wno-unknown-warning-option 2>&1 |
  grep -v -E '^[0-9]+ warnings? generated\.$'
status="${PIPESTATUS[1]}"
set -e

if [[ "$status" == 0 ]]; then
  echo "==== clang-tidy: no findings ===="
else
  echo "==== clang-tidy: findings above ====" >&2
  exit 1
fi
