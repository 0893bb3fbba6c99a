#!/usr/bin/env bash
# Builds a static libsodium for the Windows cross build (x86_64-w64-mingw32, posix threads) from
# Debian's source package, with Debian's patches applied, into DIR/prefix (include/, lib/).
#
#   scripts/build-mingw-libsodium.sh DIR
#
# Configure the Windows build with -DTARVIK_SODIUM_PREFIX=DIR/prefix. A second run with the same
# source package and compiler does nothing. The source comes through apt (a deb-src entry is
# needed: scripts/install-deps.sh adds one), so it is checked against the signed archive.
# Only the minimal library is built (signatures, hashing, random numbers): a minute or two at -j2.
set -euo pipefail

if (($# != 1)); then
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
  exit 2
fi
dir=$(realpath -m "$1")
self=$(realpath "$0")
host=x86_64-w64-mingw32
cc=$host-gcc-posix
command -v "$cc" >/dev/null || { echo "$0: $cc not found (package gcc-mingw-w64-x86-64-posix)" >&2; exit 1; }

mkdir -p "$dir/src"
cd "$dir/src"
shopt -s nullglob
dscs=(libsodium_*.dsc)
if ((${#dscs[@]} == 0)); then
  apt-get source --download-only libsodium >/dev/null
  dscs=(libsodium_*.dsc)
fi
((${#dscs[@]} == 1)) || { echo "$0: expected one libsodium source package in $dir/src" >&2; exit 1; }
dsc=${dscs[0]}

stamp="$dsc $("$cc" -dumpfullversion) $(sha256sum "$self" | cut -c1-16)"
if [[ -f $dir/prefix/lib/libsodium.a && "$(cat "$dir/prefix/.stamp" 2>/dev/null)" == "$stamp" ]]; then
  exit 0
fi

rm -rf "$dir/prefix" "$dir/source" "$dir/obj"
dpkg-source -x "$dsc" "$dir/source" >/dev/null
# Debian's source carries no generated configure script; its own build regenerates it the same way.
(cd "$dir/source" && autoreconf -fi >/dev/null 2>&1) || { echo "$0: autoreconf failed (autoconf, automake, libtool)" >&2; exit 1; }
mkdir -p "$dir/obj"
cd "$dir/obj"
"$dir/source/configure" --host="$host" CC="$cc" --prefix="$dir/prefix" \
  --enable-minimal --disable-shared --enable-static --disable-dependency-tracking \
  --disable-ssp --with-pic=no >configure.log 2>&1 || { tail -30 configure.log >&2; exit 1; }
make -j"${TARVIK_JOBS:-2}" -C src/libsodium install >make.log 2>&1 || { tail -30 make.log >&2; exit 1; }
echo "$stamp" >"$dir/prefix/.stamp"
rm -rf "$dir/obj" "$dir/source"
