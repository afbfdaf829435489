#!/usr/bin/env bash
# Builds the libraries that zra's pictures and gallery need, for a mingw-w64 target,
# from Debian's own source packages: libsquish, libjpeg-turbo and libmicrohttpd, each
# as a static library with its headers, nothing else of them (no tools, tests or
# docs). stb is header-only and comes from the build machine's libstb-dev.
#
# The sources are fetched by `apt-get source` through a private apt configuration
# (its own sources.list of deb-src lines for this machine's mirrors and releases, its
# own state and cache folders), so that the machine's apt setup is untouched. Sources
# and builds are kept under DEPS, one folder per target, and a library already built
# is not built or fetched again.
#
# Usage: cmake/mingw-deps.sh TRIPLET TOOLCHAIN_FILE DEPS [JOBS]
#   TRIPLET         x86_64-w64-mingw32 or i686-w64-mingw32
#   TOOLCHAIN_FILE  the project's cmake/mingw-w64-*.cmake for that target
#   DEPS            the folder to keep everything in (the build tree's mingw-deps)
# Leaves DEPS/TRIPLET/include and DEPS/TRIPLET/lib.
set -euo pipefail

triplet="${1:?triplet}"
toolchain="${2:?toolchain file}"
deps="${3:?deps folder}"
jobs="${4:-$(nproc 2>/dev/null || echo 2)}"
prefix="$deps/$triplet"
packages=(libsquish libjpeg-turbo libmicrohttpd)

mkdir -p "$prefix/include" "$prefix/lib" "$deps/src"

# Two configure steps (the two presets) may run at once: one fetch at a time.
exec 9>"$deps/lock"
flock 9

done_stamp() { echo "$prefix/.built-$1"; }

# --- The sources --------------------------------------------------------------
fetch() {
  local apt="$deps/apt"
  if [[ -f "$deps/src/.fetched" ]]; then
    return
  fi
  mkdir -p "$apt/etc" "$apt/state/lists/partial" "$apt/cache/archives/partial"
  # The machine's own release (bookworm and its -updates and -security suites); a
  # third party's repository has no Debian source packages.
  local release
  # shellcheck source=/dev/null
  release="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  # deb-src lines for the machine's own mirrors and releases, from both forms of
  # apt's source lists.
  {
    for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [[ -f "$list" ]] || continue
      sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list"
    done
    for list in /etc/apt/sources.list.d/*.sources; do
      [[ -f "$list" ]] || continue
      awk 'BEGIN { RS = ""; FS = "\n" }
        {
          types = ""; uris = ""; suites = ""; comps = ""; key = ""; enabled = "yes"
          for (i = 1; i <= NF; i++) {
            line = $i; field = line; sub(/:.*/, "", field); value = line; sub(/^[^:]*:[[:space:]]*/, "", value)
            if (field == "Types") types = value
            else if (field == "URIs") uris = value
            else if (field == "Suites") suites = value
            else if (field == "Components") comps = value
            else if (field == "Signed-By") key = value
            else if (field == "Enabled") enabled = value
          }
          if (types !~ /(^|[[:space:]])deb($|[[:space:]])/ || enabled == "no" || uris == "") next
          options = key == "" ? "" : "[signed-by=" key "] "
          n = split(suites, s, /[[:space:]]+/)
          m = split(uris, u, /[[:space:]]+/)
          for (j = 1; j <= m; j++) for (k = 1; k <= n; k++) print "deb-src " options u[j] " " s[k] " " comps
        }' "$list"
    done
  } | awk -v release="$release" '$0 ~ (" " release "(-[a-z]+)? ")' | sort -u >"$apt/etc/sources.list"
  [[ -s "$apt/etc/sources.list" ]] || {
    echo "mingw-deps: no Debian mirror found in /etc/apt/sources.list(.d)" >&2
    exit 1
  }
  local options=(
    -o "Dir::Etc::SourceList=$apt/etc/sources.list"
    -o "Dir::Etc::SourceParts=$apt/etc/none"
    -o "Dir::State=$apt/state"
    -o "Dir::Cache=$apt/cache"
    -o "APT::Sandbox::User=root"
  )
  echo "-- mingw-deps: apt-get source ${packages[*]} (private apt configuration in $apt)"
  apt-get -q "${options[@]}" update >"$apt/update.log" 2>&1 || {
    cat "$apt/update.log" >&2
    exit 1
  }
  # What a fetch cut short left would stop dpkg-source from unpacking again.
  find "$deps/src" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
  (cd "$deps/src" && apt-get -q "${options[@]}" source "${packages[@]}" >"$apt/source.log" 2>&1) || {
    cat "$apt/source.log" >&2
    exit 1
  }
  touch "$deps/src/.fetched"
}

source_dir() {
  local dir
  dir="$(find "$deps/src" -maxdepth 1 -type d -name "$1-[0-9]*" | sort | tail -n 1)"
  [[ -n "$dir" ]] || {
    echo "mingw-deps: no source of $1 in $deps/src" >&2
    exit 1
  }
  echo "$dir"
}

cmake_build() {
  local src="$1" build="$2"
  shift 2
  cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >"$build.log" 2>&1 || {
    cat "$build.log" >&2
    exit 1
  }
}

# --- libsquish: the DXT decoder -----------------------------------------------
build_squish() {
  [[ -f "$(done_stamp squish)" ]] && return
  local src build="$prefix/build/squish"
  src="$(source_dir libsquish)"
  echo "-- mingw-deps: libsquish for $triplet"
  mkdir -p "$build"
  cmake_build "$src" "$build" -DBUILD_SQUISH_WITH_OPENMP=OFF -DBUILD_SQUISH_EXTRA=OFF
  cmake --build "$build" --target squish -j"$jobs" >>"$build.log" 2>&1 || {
    cat "$build.log" >&2
    exit 1
  }
  cp "$src/squish.h" "$prefix/include/"
  cp "$(find "$build" -name 'libsquish*.a' | head -n 1)" "$prefix/lib/libsquish.a"
  touch "$(done_stamp squish)"
}

# --- libjpeg-turbo: the JPEG decoder --------------------------------------------
build_jpeg() {
  [[ -f "$(done_stamp jpeg)" ]] && return
  local src build="$prefix/build/jpeg" simd=OFF
  src="$(source_dir libjpeg-turbo)"
  # Its SIMD code needs nasm; without it the portable C code decodes.
  if command -v nasm >/dev/null 2>&1; then
    simd=ON
  fi
  echo "-- mingw-deps: libjpeg-turbo for $triplet (SIMD $simd)"
  mkdir -p "$build"
  cmake_build "$src" "$build" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
    -DWITH_SIMD="$simd" -DWITH_JAVA=OFF
  cmake --build "$build" --target jpeg-static -j"$jobs" >>"$build.log" 2>&1 || {
    cat "$build.log" >&2
    exit 1
  }
  cp "$src/jpeglib.h" "$src/jmorecfg.h" "$src/jerror.h" "$build/jconfig.h" "$prefix/include/"
  cp "$build/libjpeg.a" "$prefix/lib/libjpeg.a"
  touch "$(done_stamp jpeg)"
}

# --- libmicrohttpd: the gallery's HTTP server -------------------------------------
build_microhttpd() {
  [[ -f "$(done_stamp microhttpd)" ]] && return
  local src build="$prefix/build/microhttpd"
  src="$(source_dir libmicrohttpd)"
  echo "-- mingw-deps: libmicrohttpd for $triplet"
  rm -rf "$build"
  mkdir -p "$build"
  # Only the library, plain HTTP on one machine: no TLS, no digest authentication,
  # no docs, examples or tests.
  # Each step chained: set -e does not hold inside a subshell tested by ||.
  (
    cd "$build" &&
      "$src/configure" --host="$triplet" --prefix="$prefix" --enable-static --disable-shared \
        --disable-doc --disable-examples --disable-curl --disable-https --without-gnutls \
        --disable-dauth --disable-bauth --disable-postprocessor --disable-nls \
        --disable-httpupgrade CC="$triplet-gcc-posix" &&
      make -C src/microhttpd -j"$jobs" &&
      make -C src/microhttpd install &&
      make -C src/include install
  ) >"$build.log" 2>&1 || {
    tail -n 60 "$build.log" >&2
    exit 1
  }
  touch "$(done_stamp microhttpd)"
}

missing=0
for name in squish jpeg microhttpd; do
  [[ -f "$(done_stamp "$name")" ]] || missing=1
done
if ((missing)); then
  fetch
  build_squish
  build_jpeg
  build_microhttpd
fi
