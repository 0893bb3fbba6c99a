#!/usr/bin/env bash
# Installs what building, testing and running Tarvik need on Debian 12. Run as root.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libudev-dev
  qt6-base-dev qt6-translations-l10n libgl-dev
  xvfb xauth fonts-wqy-microhei jq
  file  # cpack reads the programs with it to work out the .deb's dependencies
  valgrind  # scripts/bench.sh counts instructions with callgrind
  qemu-system-x86 busybox-static cpio xz-utils
  # The Windows build: the cross compiler, wine to run its tests, the installer builder.
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 fonts-wine nsis
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
