#!/usr/bin/env bash
# Builds a static libsodium for the Windows cross build (x86_64-w64-mingw32, posix threads) from
# Debian's source package, with Debian's patches applied, into DIR/prefix (include/, lib/).
#
#   scripts/build-mingw-libsodium.sh [DIR]
#
# Without DIR it builds into the prefix that the mingw presets of CMakePresets.json configure
# with. A second run with the same source package and compiler does nothing. The source comes
# through apt (a deb-src entry is needed: scripts/install-deps.sh adds one), on every run: apt
# checks the files already in DIR/src against the archive's signed index and fetches the rest, and
# each file is checked against that index's SHA-256 again before it is used. A file of DIR/src that
# the index does not name is removed.
# Only the minimal library is built (signatures, hashing, random numbers): a minute or two at -j2.
set -euo pipefail

if (($# > 1)) || [[ ${1:-} == -* ]]; then
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
  exit 2
fi
self=$(realpath "$0")
repo=$(dirname "$(dirname "$self")")
if (($# == 1)); then
  dir=$(realpath -m "$1")
else
  prefix=$(jq -r '.configurePresets[] | select(.name == "mingw") | .cacheVariables.TARVIK_SODIUM_PREFIX' \
    "$repo/CMakePresets.json")
  [[ $prefix == '${sourceDir}/'*/prefix ]] ||
    { echo "$0: CMakePresets.json's mingw preset names no TARVIK_SODIUM_PREFIX of the form \${sourceDir}/DIR/prefix" >&2; exit 1; }
  dir=${prefix/'${sourceDir}'/$repo}
  dir=${dir%/prefix}
fi
host=x86_64-w64-mingw32
cc=$host-gcc-posix
command -v "$cc" >/dev/null || { echo "$0: $cc not found (package gcc-mingw-w64-x86-64-posix)" >&2; exit 1; }

mkdir -p "$dir/src"
cd "$dir/src"
# The files of the source package as the signed index names them: "'URI' NAME SIZE SHA256:HASH".
# apt lists only the files that the folder it runs in lacks, so it is asked in an empty one.
empty=$(mktemp -d)
status=0
listing=$(cd "$empty" && apt-get source --print-uris -qq libsodium) || status=$?
rmdir "$empty"
((status == 0)) ||
  { echo "$0: apt knows no libsodium source package (no deb-src entry for Debian: scripts/install-deps.sh adds one)" >&2; exit 1; }
declare -A want=()
while read -r _ name _ hash; do
  [[ $hash == SHA256:* ]] || { echo "$0: apt gives no SHA-256 for $name" >&2; exit 1; }
  want[$name]=${hash#SHA256:}
done <<<"$listing"
dscs=()
for name in "${!want[@]}"; do
  [[ $name == *.dsc ]] && dscs+=("$name")
done
((${#dscs[@]} == 1)) || { echo "$0: apt names ${#dscs[@]} libsodium .dsc files, not one" >&2; exit 1; }
dsc=${dscs[0]}
# Whatever else lies here (another version, a file put here by hand) is not used.
for name in * .[!.]*; do
  [[ -e $name && -z ${want[$name]:-} ]] && rm -rf -- "$name"
done
apt-get source --download-only -q libsodium >download.log 2>&1 || { cat download.log >&2; exit 1; }
rm -f download.log
for name in "${!want[@]}"; do
  [[ $(sha256sum <"$name" | cut -d' ' -f1) == "${want[$name]}" ]] ||
    { echo "$0: $name does not match the SHA-256 of Debian's signed index" >&2; exit 1; }
done

stamp="$dsc ${want[$dsc]} $("$cc" -dumpfullversion) $(sha256sum "$self" | cut -c1-16)"
if [[ -f $dir/prefix/lib/libsodium.a && "$(cat "$dir/prefix/.stamp" 2>/dev/null)" == "$stamp" ]]; then
  exit 0
fi

rm -rf "$dir/prefix" "$dir/source" "$dir/obj" "$dir/unpack.log"
# apt checked every file against the signed index above; dpkg-source checks them against the .dsc
# again, and says only that it has no keyring for the uploader's own signature on it.
dpkg-source -x "$dsc" "$dir/source" >"$dir/unpack.log" 2>&1 || { cat "$dir/unpack.log" >&2; exit 1; }
# Debian's source carries no generated configure script; its own build regenerates it the same way.
(cd "$dir/source" && autoreconf -fi >/dev/null 2>&1) || { echo "$0: autoreconf failed (autoconf, automake, libtool)" >&2; exit 1; }
mkdir -p "$dir/obj"
cd "$dir/obj"
"$dir/source/configure" --host="$host" CC="$cc" --prefix="$dir/prefix" \
  --enable-minimal --disable-shared --enable-static --disable-dependency-tracking \
  --disable-ssp --with-pic=no >configure.log 2>&1 || { tail -30 configure.log >&2; exit 1; }
make -j"${TARVIK_JOBS:-2}" -C src/libsodium install >make.log 2>&1 || { tail -30 make.log >&2; exit 1; }
echo "$stamp" >"$dir/prefix/.stamp"
# dpkg-source leaves a link to the upstream tarball beside the folder it unpacked into.
rm -rf "$dir/obj" "$dir/source" "$dir/unpack.log" "$dir"/libsodium_*.orig.tar.*
