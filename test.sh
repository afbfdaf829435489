#!/usr/bin/env bash
# The test command: checks the build requirements, builds and runs every test
# in a release build and in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, builds the Windows programs and runs the
# end-to-end tests against them under Wine, then checks the formatting of the
# sources.
# Works from any current directory and from a clean clone.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")"

heading() {
  printf '\n==== %s ====\n' "$*"
}

jobs="$(nproc 2>/dev/null || echo 2)"

# --- 1. Requirements -------------------------------------------------------
heading "Checking required packages"
required=(g++ cmake make zlib1g-dev libgtest-dev)
# zra: its options and subcommands (CLI11) and its JSON output (nlohmann-json).
required+=(libcli11-dev nlohmann-json3-dev)
# zra_image: stb_image decodes BMP and TGA and stb_image_write writes PNG;
# libsquish decodes DXT blocks; libjpeg-turbo decodes JPEG.
required+=(libstb-dev libsquish-dev libjpeg62-turbo-dev)
# zra view: its HTTP server (libmicrohttpd, found through pkg-config: it serves each
# connection on its own thread with connection limits and timeouts, and leaves ranges
# to us), and the browser its page is tested in (playwright-core comes from npm, with
# the node that ships npm).
required+=(libmicrohttpd-dev pkg-config chromium)
# The fuzz stage: clang with libFuzzer and the sanitizers' runtimes.
required+=(clang libclang-rt-14-dev)
# The Windows stage: the mingw-w64 cross compilers (posix threads), zlib for
# them, and Wine to run the 64-bit programs.
required+=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix libz-mingw-w64-dev wine64)

if command -v dpkg-query >/dev/null 2>&1; then
  source tests/require-packages.sh
  require_packages "${required[@]}"
else
  # Not a Debian system: the package names above do not apply, so only check
  # for the tools; CMake reports a missing zlib or GoogleTest itself.
  echo "dpkg-query not found: skipping the package check (needs a C++20 compiler, CMake," \
    "make, zlib and GoogleTest, clang with libFuzzer for the fuzz stage, and mingw-w64" \
    "with zlib and wine64 for the Windows stage)"
  for tool in c++ cmake make; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "Missing tool: $tool" >&2
      exit 1
    fi
  done
fi

# --- 2. Build and test -----------------------------------------------------
for preset in linux asan; do
  heading "Configuring ($preset)"
  cmake --preset "$preset"

  heading "Building ($preset, $jobs jobs)"
  cmake --build --preset "$preset" -j"$jobs"

  heading "Running tests ($preset)"
  # --no-tests=error: a build whose tests were not found must not pass.
  ctest --preset "$preset" --no-tests=error
done

# --- 2b. Windows -----------------------------------------------------------
# The 32-bit build is only built (Debian's wine64 runs 64-bit programs alone);
# tests/windows/check.sh runs ctest --preset windows under wine64, and checks
# the DLLs, the zip and archives packed on one side and extracted on the other.
if command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
  for preset in windows windows-x86; do
    heading "Configuring ($preset)"
    cmake --preset "$preset"

    heading "Building ($preset, $jobs jobs)"
    cmake --build --preset "$preset" -j"$jobs"
  done

  heading "Checking the Windows programs, and their end-to-end tests under Wine"
  bash tests/windows/check.sh "$jobs"
else
  echo "x86_64-w64-mingw32-g++-posix not found: Windows stage skipped"
fi

# --- 3. Formatting ---------------------------------------------------------
heading "Checking formatting"
if ! command -v clang-format >/dev/null 2>&1; then
  echo "clang-format not found: formatting check skipped"
elif ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "not a git work tree: formatting check skipped"
else
  unformatted=()
  checked=0
  while IFS= read -r -d '' file; do
    [[ -f "$file" ]] || continue
    checked=$((checked + 1))
    if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
      unformatted+=("$file")
    fi
  done < <(git ls-files -z -- '*.h' '*.cpp')

  if ((${#unformatted[@]} > 0)); then
    echo "These files are not formatted per .clang-format:" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    echo "Fix them with: clang-format -i ${unformatted[*]}" >&2
    exit 1
  fi
  echo "$checked files checked, all formatted ($(clang-format --version))"
fi

# --- Manual pages, installing and the Debian package -----------------------
heading "Checking the manual pages, cmake --install and the Debian package"
bash tests/package/check.sh build/linux

# --- 4. Fuzzing ------------------------------------------------------------
# A short bounded run of every fuzz target from its seeds, once all else passed;
# bench/fuzz.sh SECONDS runs them longer.
heading "Fuzzing (20 s per target)"
if command -v clang++ >/dev/null 2>&1; then
  bench/fuzz.sh 20
else
  echo "clang++ not found: fuzzing skipped"
fi

heading "All checks passed"
