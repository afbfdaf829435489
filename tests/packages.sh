# shellcheck shell=bash
# Sourced by demo.sh and test.sh: the Debian (and Ubuntu) packages, named once.
#   build_packages: what `cmake --preset linux` and its build need; demo.sh
#                   installs these alone. A library the build links goes here.
#   test_packages:  what only the test command needs on top of them.
# Each list is extended one line per reason, so a new package is one line.

build_packages=(g++ cmake make pkg-config zlib1g-dev)
# The test suite is part of the linux preset's build.
build_packages+=(libgtest-dev)
# zra: its options and subcommands (CLI11) and its JSON output (nlohmann-json).
build_packages+=(libcli11-dev nlohmann-json3-dev)
# zra_image: stb_image decodes BMP and TGA and stb_image_write writes PNG;
# libsquish decodes DXT blocks; libjpeg-turbo decodes JPEG (libjpeg-dev names it
# on Debian and Ubuntu alike).
build_packages+=(libstb-dev libsquish-dev libjpeg-dev)
# zra view: its HTTP server (libmicrohttpd, found through pkg-config: it serves each
# connection on its own thread with connection limits and timeouts, and leaves ranges
# to us).
build_packages+=(libmicrohttpd-dev)
# import zra, the Python module (-DZRA_PYTHON=ON, on in the linux preset): pybind11 and
# the headers of the system's Python.
build_packages+=(pybind11-dev python3-dev)

# zra view's page is tested in a browser (playwright-core comes from npm, with
# the node that ships npm).
test_packages=(chromium)
# The fuzz stage: clang with libFuzzer and the sanitizers' runtimes.
test_packages+=(clang libclang-rt-14-dev)
# The Windows stage: the mingw-w64 cross compilers (posix threads), zlib for
# them, and Wine to run the 64-bit programs.
test_packages+=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix libz-mingw-w64-dev wine64)
# The Windows build makes libsquish, libjpeg-turbo and libmicrohttpd from Debian's
# source packages: apt-get source unpacks them with dpkg-source.
test_packages+=(dpkg-dev)
# The Windows zip's manual pages, as HTML.
test_packages+=(mandoc)
# tests/package/fresh_root.sh: a fresh Debian root file system to run demo.sh in.
test_packages+=(debootstrap)
# The check of the layers' includes (tests/layers.py).
test_packages+=(python3)
# The Python module's tests: pytest, and numpy and Pillow taking its pixels.
test_packages+=(python3-pytest python3-numpy python3-pil)
# tests/package/check.sh builds the module with pip install ./python into a venv and
# with python3 -m build, from Debian's setuptools, with nothing fetched.
test_packages+=(python3-setuptools python3-build python3-venv)
# zra's bash completion is tested under bash-completion's _init_completion as well.
test_packages+=(bash-completion)
