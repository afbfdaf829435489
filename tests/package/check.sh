#!/usr/bin/env bash
# Checks what a user installs, from a built release tree (build/linux by default):
#   - the manual pages pass `mandoc -T lint`, and their synopses hold every command
#     line that README.md, docs/ and the pages show (man_synopsis.sh);
#   - `cmake --install` into a scratch prefix puts exactly the programs, the manual
#     pages, zra's bash completion, README and LICENSE in their places, and the
#     installed programs and the completion work;
#   - the Debian package built by CPack has its control fields, dependencies
#     computed from the binaries, exactly those files, working programs and
#     readable manual pages;
#   - as root, `dpkg -i` installs it into /usr, the installed programs and
#     `man ZraPack` work, and `dpkg -r zrapack` takes it all away again;
#   - with the Python module built (ZRA_PYTHON), it is installed and packaged in
#     site-packages and imports from there, and `pip install ./python` and
#     `python3 -m build --wheel python/` build it with nothing fetched.
# The programs are checked by packing samples/, listing and extracting the archive,
# and comparing every file with its sample.
#
# Usage: tests/package/check.sh [BUILD_DIR]
# Needs mandoc, dpkg-dev (dpkg-shlibdeps), file and man-db; as root on Debian it installs
# the missing ones, otherwise it names them.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build/linux}" && pwd)"
here="$root/tests/package"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

step() {
  printf -- '-- %s\n' "$*"
}

# --- Tools -----------------------------------------------------------------
if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "dpkg-query not found: not a Debian system, manual page and package checks skipped"
  exit 0
fi
source "$root/tests/require-packages.sh"
# dpkg-shlibdeps and file for the package's dependencies, man for opening the pages,
# pkg-config for building the example against the installed library.
require_packages mandoc dpkg-dev file man-db pkg-config

for program in ZraPack ZraUnpack zra; do
  [[ -x "$build/bin/$program" ]] || fail "$build/bin/$program is not built"
done
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"
[[ -n "$version" ]] || fail "no project version in $build/CMakeCache.txt"
arch="$(dpkg --print-architecture)"
with_python="$(sed -n 's/^ZRA_PYTHON:[A-Z]*=//p' "$build/CMakeCache.txt")"
python="$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")"
[[ $with_python == ON ]] || with_python=""

scratch="$(mktemp -d)"
installed_by_us=0
cleanup() {
  if ((installed_by_us)); then
    dpkg -r zrapack >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# --- How the programs are checked ------------------------------------------
samples="$root/samples"
reference="$scratch/reference.zra"
"$build/bin/ZraPack" "$samples" "$reference" >/dev/null

# starts_with FILE BYTES, ends_with FILE BYTES: compared as bytes, line ends included.
starts_with() {
  cmp -s <(head -c "${#2}" "$1") <(printf '%s' "$2")
}
ends_with() {
  cmp -s <(tail -c "${#2}" "$1") <(printf '%s' "$2")
}

# check_programs BINDIR WORKDIR: packs, lists and extracts samples/ with the programs
# in BINDIR and checks what they print and write.
check_programs() {
  local bin="$1" work="$2" name upper
  mkdir -p "$work"

  "$bin/ZraPack" "$samples" "$work/samples.zra" >"$work/pack.out" ||
    fail "$bin/ZraPack exited with status $?"
  starts_with "$work/pack.out" $'\r\nZraPack for Tavrin 1.0\r\n\r\n' ||
    fail "$bin/ZraPack: no banner in $(od -c "$work/pack.out" | head -3)"
  ends_with "$work/pack.out" $'\r\nDone.\r\n' || fail "$bin/ZraPack did not finish"
  # Packing is deterministic, so the installed program writes what the built one does.
  cmp -s "$work/samples.zra" "$reference" ||
    fail "$bin/ZraPack wrote an archive other than $build/bin/ZraPack does"

  "$bin/ZraUnpack" "$work/samples.zra" /L >"$work/list.out" ||
    fail "$bin/ZraUnpack /L exited with status $?"
  starts_with "$work/list.out" $'\r\nZraUnpack for Tavrin 1.0\r\n\r\n' ||
    fail "$bin/ZraUnpack: no banner in $(od -c "$work/list.out" | head -3)"
  tr -d '\r' <"$work/list.out" | awk 'NF == 5 { print $1 }' | sort >"$work/listed"
  for name in "$samples"/*; do
    # The archive stores names with a-z upper-cased and nothing else changed.
    basename "$name" | LC_ALL=C tr 'a-z' 'A-Z'
  done | sort >"$work/expected"
  diff -u "$work/expected" "$work/listed" >&2 ||
    fail "$bin/ZraUnpack /L does not list the samples"

  "$bin/ZraUnpack" "$work/samples.zra" "$work/extracted" /F >"$work/extract.out" ||
    fail "$bin/ZraUnpack extraction exited with status $?"
  ends_with "$work/extract.out" $'\r\nDone.\r\n' || fail "$bin/ZraUnpack did not finish"
  find "$work/extracted" -mindepth 1 -maxdepth 1 -printf '%P\n' | sort >"$work/written"
  diff -u "$work/expected" "$work/written" >&2 ||
    fail "$bin/ZraUnpack did not extract exactly the samples"
  for name in "$samples"/*; do
    upper="$(basename "$name" | LC_ALL=C tr 'a-z' 'A-Z')"
    cmp -s "$name" "$work/extracted/$upper" ||
      fail "$bin/ZraUnpack: $upper differs from $name"
  done

  # zra reads what ZraPack wrote: its test passes, it lists the same names and
  # extracts the same files.
  "$bin/zra" test "$work/samples.zra" >"$work/zra-test.out" ||
    fail "$bin/zra test exited with status $?: $(cat "$work/zra-test.out")"
  "$bin/zra" list "$work/samples.zra" | sort >"$work/zra-listed" ||
    fail "$bin/zra list exited with status $?"
  diff -u "$work/expected" "$work/zra-listed" >&2 || fail "$bin/zra list does not list the samples"
  mkdir -p "$work/zra-extracted"
  "$bin/zra" extract "$work/samples.zra" -C "$work/zra-extracted" ||
    fail "$bin/zra extract exited with status $?"
  diff -r "$work/extracted" "$work/zra-extracted" >&2 ||
    fail "$bin/zra extract wrote other files than ZraUnpack"
}

# check_python SITE: the zra package under SITE imports in the Python it was built for
# and reads what ZraPack wrote as the samples (run where nothing else puts it on the path).
check_python() {
  (cd "$scratch" && PYTHONPATH="$1" "$python" -c '
import pathlib, sys, zra
assert zra.__file__.startswith(sys.argv[1]), zra.__file__
samples = {p.name.upper(): p.read_bytes() for p in pathlib.Path(sys.argv[3]).iterdir()}
with zra.open(sys.argv[2]) as archive:
    assert len(archive) == len(samples)
    for entry in archive.entries:
        assert archive.read(entry.name) == samples[entry.name.upper()], entry.name
' "$1" "$reference" "$samples") || fail "import zra from $1"
}
python_files=()
if [[ -n $with_python ]]; then
  python_suffix="$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
  # Under a prefix of its own, the interpreter's layout; under /usr, Debian's.
  python_site="$("$python" -c 'import sysconfig; print(sysconfig.get_path("platlib", "posix_prefix", vars={"platbase": "", "base": ""})[1:])')"
  python_files=(zra/__init__.py zra/_zra.pyi zra/py.typed "zra/_zra$python_suffix")
fi

# check_files DIR EXPECTED...: the regular files under DIR are exactly EXPECTED.
check_files() {
  local dir="$1"
  shift
  diff -u <(printf '%s\n' "$@" | sort) <(cd "$dir" && find . ! -type d | sort) >&2 ||
    fail "$dir holds other files than expected"
}

# --- Manual pages ----------------------------------------------------------
step "mandoc -T lint man/ZraPack.1 man/ZraUnpack.1 man/zra.1"
lint="$(mandoc -T lint -W warning "$root/man/ZraPack.1" "$root/man/ZraUnpack.1" "$root/man/zra.1" 2>&1)" ||
  true
[[ -z "$lint" ]] || fail "mandoc reports:"$'\n'"$lint"
step "the command lines of README.md, docs/ and the pages against the synopses"
"$here/man_synopsis.sh" "$root/man" "$root/README.md" "$root"/docs/*.md "$root"/man/*.1

# --- cmake --install -------------------------------------------------------
step "cmake --install $build --prefix <scratch>"
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" ||
  { cat "$scratch/install.log" >&2; fail "cmake --install"; }
libdir="$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")"
[[ -n "$libdir" ]] || fail "no CMAKE_INSTALL_LIBDIR in $build/CMakeCache.txt"
# The library: its headers, the static archive, the CMake package and the .pc file.
library_files=(
  ./include/zra/buffer.h ./include/zra/codec.h ./include/zra/edit.h
  ./include/zra/edit_pictures.h ./include/zra/env.h ./include/zra/error.h ./include/zra/extract.h
  ./include/zra/folder.h ./include/zra/format.h ./include/zra/image.h ./include/zra/names.h
  ./include/zra/pattern.h ./include/zra/reader.h ./include/zra/text.h ./include/zra/writer.h
  "./$libdir/libzra.a" "./$libdir/libzra_image.a" "./$libdir/libzra_pictures.a"
  "./$libdir/pkgconfig/zra.pc"
  "./$libdir/cmake/zra/zraConfig.cmake" "./$libdir/cmake/zra/zraConfigVersion.cmake"
  "./$libdir/cmake/zra/zraTargets.cmake" "./$libdir/cmake/zra/zraTargets-release.cmake"
)
expected_files=(
  ./bin/ZraPack ./bin/ZraUnpack ./bin/zra
  ./share/man/man1/ZraPack.1 ./share/man/man1/ZraUnpack.1 ./share/man/man1/zra.1
  ./share/bash-completion/completions/zra
  ./share/doc/zrapack/README.md ./share/doc/zrapack/LICENSE
  "${library_files[@]}"
)
for file in "${python_files[@]}"; do
  expected_files+=("./$python_site/$file")
done
check_files "$prefix" "${expected_files[@]}"
check_programs "$prefix/bin" "$scratch/prefix-run"
if [[ -n $with_python ]]; then
  step "import zra from $python_site under the prefix"
  check_python "$prefix/$python_site"
fi

# check_completion FILE BINDIR: the completion file, sourced by bash, completes zra's
# commands and an archive's entry names.
check_completion() {
  local file="$1" bin="$2" got
  got="$(cd "$scratch/prefix-run" && PATH="$bin:$PATH" bash -c '
    source "$1"
    complete -p zra >/dev/null || exit 1
    COMP_WORDS=(zra ex); COMP_CWORD=1; _zra; echo "${COMPREPLY[*]}"
    COMP_WORDS=(zra cat samples.zra ROAD); COMP_CWORD=3; COMPREPLY=(); _zra; echo "${COMPREPLY[*]}"
  ' bash "$file")" || fail "$file does not set up the completion of zra"
  [[ "$got" == $'extract\nROAD.BMP' ]] || fail "$file completes:"$'\n'"$got"
}
step "bash completion of zra"
check_completion "$prefix/share/bash-completion/completions/zra" "$prefix/bin"

# check_example PREFIX: examples/list.cpp, built against the library installed under
# PREFIX once by its CMake package and once by pkg-config, lists the samples' archive.
check_example() {
  local at="$1" work="$scratch/example" listing
  rm -rf "$work" && mkdir -p "$work"
  tr -d '\r' <"$scratch/prefix-run/list.out" | awk 'NF == 5 { print $1 }' >"$work/expected"
  cmake -S "$root/examples" -B "$work/build" -DCMAKE_PREFIX_PATH="$at" \
    -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "examples/: find_package(zra) under $at"; }
  cmake --build "$work/build" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "examples/: build against $at"; }
  PKG_CONFIG_PATH="$at/$libdir/pkgconfig" pkg-config --exists zra ||
    fail "pkg-config finds no zra under $at/$libdir/pkgconfig"
  # shellcheck disable=SC2046 # the flags are words
  c++ -std=c++20 "$root/examples/list.cpp" -o "$work/list-pc" \
    $(PKG_CONFIG_PATH="$at/$libdir/pkgconfig" pkg-config --cflags --libs zra) ||
    fail "examples/list.cpp: build with pkg-config --cflags --libs zra"
  for listing in "$work/build/list" "$work/list-pc"; do
    # (A shared library is found by the path the example was linked with.)
    LD_LIBRARY_PATH="$at/$libdir" "$listing" "$reference" >"$work/out" ||
      fail "$listing exited with status $?"
    awk 'NF >= 3 && $1 ~ /^[0-9]+$/ { print $3 }' "$work/out" | diff -u "$work/expected" - >&2 ||
      fail "$listing does not list what ZraUnpack lists"
  done
}
step "examples/list.cpp against the installed library"
check_example "$prefix"

# --- A shared build --------------------------------------------------------
# Built apart (the tools alone), installed, its programs find every library they need
# in the prefix by their RPATH, wherever the prefix lies.
shared="$scratch/shared"
step "-DBUILD_SHARED_LIBS=ON: build, cmake --install, zra --version and the example"
cmake -S "$root" -B "$shared/build" -DBUILD_SHARED_LIBS=ON -DZRA_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >"$shared.log" 2>&1 &&
  cmake --build "$shared/build" -j"$(nproc)" >>"$shared.log" 2>&1 &&
  cmake --install "$shared/build" --prefix "$shared/installed" >>"$shared.log" 2>&1 ||
  { tail -40 "$shared.log" >&2; fail "the shared build"; }
mv "$shared/installed" "$shared/moved"
for program in ZraPack ZraUnpack zra; do
  libraries="$(ldd "$shared/moved/bin/$program")"
  ! grep -q 'not found' <<<"$libraries" || { echo "$libraries" >&2; fail "$program misses a library"; }
done
for library in libzra.so.1 libzra_image.so.1 libzra_pictures.so.1; do
  found="$(ldd "$shared/moved/bin/zra" | awk -v l="$library" '$1 == l { print $3 }')"
  [[ -n "$found" && "$(readlink -f "$found")" == "$(readlink -f "$shared/moved/$libdir/$library")" ]] ||
    fail "the installed zra does not run on the installed $library (${found:-none})"
done
"$shared/moved/bin/zra" --version >/dev/null || fail "installed shared zra --version"
check_example "$shared/moved"

# --- Debian package --------------------------------------------------------
deb="$build/zrapack_${version}_${arch}.deb"
rm -f "$deb"
step "cpack -G DEB in $build"
(cd "$build" && cpack -G DEB) >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB"; }
[[ -f "$deb" ]] || { cat "$scratch/cpack.log" >&2; fail "cpack did not write $deb"; }

step "control fields of $(basename "$deb")"
field() {
  dpkg-deb -f "$deb" "$1"
}
[[ "$(field Package)" == zrapack ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "Version: $(field Version), not $version"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] ||
  fail "Maintainer: $(field Maintainer)"
description="$(field Description)"
# A synopsis line and an extended description under it.
[[ "$(wc -l <<<"$description")" -ge 2 ]] || fail "Description: $description"
depends="$(field Depends)"
echo "Depends: $depends"

# The package of a library file, whether dpkg knows it under /lib or /usr/lib.
owner() {
  local path candidate
  for path in "$1" "$(readlink -f "$1")"; do
    for candidate in "$path" "/usr$path" "${path#/usr}"; do
      if dpkg -S "$candidate" >/dev/null 2>&1; then
        dpkg -S "$candidate" | head -1 | cut -d: -f1
        return
      fi
    done
  done
  fail "no package owns $1"
}
# Every library the programs link comes from a package that Depends names (the
# libraries those load come with their own packages' dependencies).
for program in ZraPack ZraUnpack zra; do
  needed="$(objdump -p "$build/bin/$program" | awk '$1 == "NEEDED" { print $2 }')"
  while read -r library; do
    package="$(owner "$library")" || exit 1
    [[ ",$depends," =~ [,\ ]"$package"[\ ,] ]] ||
      fail "$program links $library of $package, which Depends does not name"
  done < <(ldd "$build/bin/$program" |
    awk -v needed="$needed" 'BEGIN { n = split(needed, list, "\n"); for (i = 1; i <= n; i++) want[list[i]] = 1 }
      $2 == "=>" && $3 ~ /^\// && ($1 in want) { print $3 }')
done

step "files of $(basename "$deb")"
dpkg-deb -c "$deb" >"$scratch/contents"
# Programs executable by all, everything owned by root.
awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' "$scratch/contents" >&2 ||
  fail "files not owned by root/root"
for program in ZraPack ZraUnpack zra; do
  grep -qE "^-rwxr-xr-x .* \./usr/bin/$program\$" "$scratch/contents" ||
    fail "./usr/bin/$program is not in the package as -rwxr-xr-x"
done
unpacked="$scratch/root"
dpkg-deb -x "$deb" "$unpacked"
packaged_files=(
  ./usr/bin/ZraPack ./usr/bin/ZraUnpack ./usr/bin/zra
  ./usr/share/man/man1/ZraPack.1 ./usr/share/man/man1/ZraUnpack.1 ./usr/share/man/man1/zra.1
  ./usr/share/bash-completion/completions/zra
  ./usr/share/doc/zrapack/README.md ./usr/share/doc/zrapack/LICENSE
  "${library_files[@]/#./.\/usr}"
)
for file in "${python_files[@]}"; do
  packaged_files+=("./usr/lib/python3/dist-packages/$file")
done
check_files "$unpacked" "${packaged_files[@]}"
if [[ -n $with_python ]]; then
  [[ "$(field Recommends)" == *python3* ]] || fail "Recommends: $(field Recommends), no python3"
  step "import zra from the extracted package"
  check_python "$unpacked/usr/lib/python3/dist-packages"
fi
for file in README.md LICENSE; do
  cmp -s "$root/$file" "$unpacked/usr/share/doc/zrapack/$file" || fail "packaged $file differs"
done
cmp -s "$root/zra/completion/zra.bash" "$unpacked/usr/share/bash-completion/completions/zra" ||
  fail "packaged completion of zra differs"
for page in ZraPack.1 ZraUnpack.1 zra.1; do
  cmp -s "$root/man/$page" "$unpacked/usr/share/man/man1/$page" || fail "packaged $page differs"
done

step "programs and manual pages of the extracted package"
check_programs "$unpacked/usr/bin" "$scratch/deb-run"
check_completion "$unpacked/usr/share/bash-completion/completions/zra" "$unpacked/usr/bin"
for page in "$unpacked"/usr/share/man/man1/*.1; do
  MANPAGER='cat' man --warnings -l "$page" >"$scratch/page.txt" 2>"$scratch/page.err" ||
    fail "man -l $page exited with status $?"
  [[ ! -s "$scratch/page.err" ]] || { cat "$scratch/page.err" >&2; fail "man -l $page warns"; }
  grep -q '^SYNOPSIS' "$scratch/page.txt" || fail "man -l $page shows no SYNOPSIS"
done

# --- Installing with dpkg --------------------------------------------------
if [[ "$(id -u)" != 0 ]]; then
  echo "not root: installing the package with dpkg -i skipped"
elif [[ "$(dpkg-query -W -f='${Status}' zrapack 2>/dev/null || true)" == *installed* ]]; then
  echo "zrapack is already installed here: not replacing it, dpkg -i skipped" \
    "(remove it with dpkg -r zrapack to check installing)"
else
  step "dpkg -i $(basename "$deb")"
  installed_by_us=1
  dpkg -i "$deb" >"$scratch/dpkg-i.log" 2>&1 || { cat "$scratch/dpkg-i.log" >&2; fail "dpkg -i"; }
  [[ "$(dpkg-query -W -f='${Status} ${Version}' zrapack)" == "install ok installed $version" ]] ||
    fail "dpkg-query: $(dpkg-query -W -f='${Status} ${Version}' zrapack)"
  check_programs /usr/bin "$scratch/installed-run"
  check_example /usr
  if [[ -n $with_python ]]; then
    check_python /usr/lib/python3/dist-packages
    (cd "$scratch" && "$python" -c 'import zra') || fail "import zra after dpkg -i"
  fi
  # Installed, the pages find each other, so even mandoc's style notes must be silent
  # (but for its notes on the machine's own page database).
  lint="$(mandoc -T lint -W all /usr/share/man/man1/ZraPack.1 /usr/share/man/man1/ZraUnpack.1 \
    /usr/share/man/man1/zra.1 2>&1 | grep -v 'outdated mandoc.db' || true)"
  [[ -z "$lint" ]] || fail "mandoc reports on the installed pages:"$'\n'"$lint"
  for program in ZraPack ZraUnpack zra; do
    [[ "$(man -w "$program")" == "/usr/share/man/man1/$program.1"* ]] ||
      fail "man -w $program: $(man -w "$program" 2>&1)"
    MANPAGER='cat' man "$program" >/dev/null || fail "man $program exited with status $?"
  done

  step "dpkg -r zrapack"
  dpkg -r zrapack >"$scratch/dpkg-r.log" 2>&1 || { cat "$scratch/dpkg-r.log" >&2; fail "dpkg -r"; }
  installed_by_us=0
  for path in "${packaged_files[@]}"; do
    [[ ! -e "${path#.}" ]] || fail "${path#.} is still there after dpkg -r zrapack"
  done
  [[ ! -e /usr/share/doc/zrapack ]] || fail "/usr/share/doc/zrapack is still there"
fi

# --- pip and python3 -m build ----------------------------------------------
if [[ -n $with_python ]]; then
  step "pip install --no-build-isolation --no-index ./python into a venv"
  "$python" -m venv --system-site-packages "$scratch/venv" || fail "python3 -m venv"
  (cd "$root" && "$scratch/venv/bin/pip" install -q --no-build-isolation --no-index ./python) \
    >"$scratch/pip.log" 2>&1 || { cat "$scratch/pip.log" >&2; fail "pip install ./python"; }
  venv_site="$("$scratch/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')"
  check_python "$venv_site"
  step "python3 -m build --no-isolation --wheel python/"
  (cd "$root" && "$python" -m build --no-isolation --wheel --outdir "$scratch/wheel" python/) \
    >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log" >&2; fail "python3 -m build --wheel"; }
  wheels=("$scratch"/wheel/zra-*.whl)
  [[ -f ${wheels[0]} ]] || fail "python3 -m build wrote no wheel"
  "$python" -m zipfile -l "${wheels[0]}" | grep -q "zra/_zra$python_suffix" ||
    fail "the wheel holds no zra/_zra$python_suffix"
  "$python" -m venv --system-site-packages "$scratch/venv-wheel"
  "$scratch/venv-wheel/bin/pip" install -q --no-index "${wheels[0]}" >"$scratch/pip-wheel.log" 2>&1 ||
    { cat "$scratch/pip-wheel.log" >&2; fail "pip install of the wheel"; }
  check_python "$("$scratch/venv-wheel/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')"
fi

echo "Manual pages, install tree and Debian package checked: $(basename "$deb")"
