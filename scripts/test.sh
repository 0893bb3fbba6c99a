#!/usr/bin/env bash
# Installs the dependencies, builds everything from scratch and runs the whole test suite: the
# threaded code under ThreadSanitizer, everything under AddressSanitizer and UndefinedBehaviorSanitizer
# with the fuzz targets' smoke runs, then every test of the main build, then the Windows build's
# tests under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
rm -rf build/test build/tsan build/asan build/windows

# The QEMU guest stages keep their work under /tmp, in a folder with a space in its name: a clone
# may lie anywhere, and the guests must see it and their work wherever it is (the wine stage's
# guest checks that it does).
guest_work=$(mktemp -d "/tmp/tarvik guest work.XXXXXX")
export TARVIK_GUEST_WORK=$guest_work
trap 'rm -rf "$guest_work"' EXIT

# The threads of the links, runs, timers, simulated devices and run control, under TSan (clang).
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTARVIK_WERROR=ON -DTARVIK_SANITIZE=thread -DTARVIK_BUILD_UI=OFF -DTARVIK_BUILD_BENCH=OFF
cmake --build build/tsan -j"$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j"$jobs"

# Everything again under AddressSanitizer and UndefinedBehaviorSanitizer (clang), with a short
# bounded run of every fuzz target over its seed corpus.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTARVIK_WERROR=ON -DTARVIK_SANITIZE="address;undefined" -DTARVIK_FUZZ=ON -DTARVIK_BUILD_BENCH=OFF
cmake --build build/asan -j"$jobs"
QT_QPA_PLATFORM=offscreen ctest --test-dir build/asan --output-on-failure -j"$jobs"

# Everything, with the compiler the package is built with.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_WERROR=ON
cmake --build build/test -j"$jobs"
QT_QPA_PLATFORM=offscreen ctest --test-dir build/test --output-on-failure -j"$jobs"

# The Windows programs and their tests, cross-built with mingw-w64 and run under wine in a prefix
# of the build directory (test discovery runs them during the build already), and the zip and the
# installer made of them, installed, used and uninstalled there. Two at a time: wine's
# thread hand-overs are slow, and more would only make the timers' tests wait for the CPU. The
# prefix's wineserver is ended however the stage ends. The main build's device host plays the
# simulated serial device behind the prefix's COM9. libsodium has no mingw package: it is built
# from Debian's source package first. The build ships a vendor's key file and signed package (made
# with the main build's tarvik-pack), so that the test of its zip and installer sees them work.
# The main build also makes the program that the wine HID stage runs in its QEMU guest, which plays
# boot loaders over uhid and USB for tarvik-flash.exe under wine (tests/kernel/windows).
trap 'cmake/wine-run.sh "$PWD/build/windows/wine" --stop; rm -rf "$guest_work"' EXIT
scripts/build-mingw-libsodium.sh build/mingw-libsodium
tests/integration/install/make_vendor_files.sh build/windows/vendor build/test/tools/tarvik-pack/tarvik-pack
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_WERROR=ON \
  -DTARVIK_SODIUM_PREFIX="$PWD/build/mingw-libsodium/prefix" \
  -DTARVIK_PTY_DEVICE_HOST="$PWD/build/test/tests/support/tarvik-pty-device-host" \
  -DTARVIK_LINUX_BUILD_DIR="$PWD/build/test" \
  -DTARVIK_VENDOR_KEY="$PWD/build/windows/vendor/tarvik.key" \
  -DTARVIK_VENDOR_PACKAGE="$PWD/build/windows/vendor/product.gini"
cmake --build build/windows -j"$jobs"
# The window's tests open dialogs, which under wine need an X display.
xvfb-run -a -s "-screen 0 1024x768x24" ctest --test-dir build/windows --output-on-failure -j2
