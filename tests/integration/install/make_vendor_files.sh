#!/usr/bin/env bash
# Makes what a vendor ships beside the programs, as docs/vendor.md's workflow does, for a build
# that is to package them: a signing key pair, a key file naming its public key, and a signed
# package for a simulated HID device. Usage: make_vendor_files.sh OUT_DIR TARVIK_PACK
# Then configure with -DTARVIK_VENDOR_KEY=OUT_DIR/tarvik.key -DTARVIK_VENDOR_PACKAGE=OUT_DIR/product.gini.
set -euo pipefail

out=$1 pack=$2
rm -rf "$out"
mkdir -p "$out"
"$pack" keygen -o "$out/vendor" >/dev/null
{
  cat "$(dirname "$0")/../../unit/package/fixtures/test.key"
  echo "signature-public-key = $(cat "$out/vendor.public")"
} >"$out/tarvik.key"
head -c 4096 /dev/urandom >"$out/firmware.bin"
"$pack" build --key "$out/tarvik.key" -o "$out/product.gini" --title "Packaged for Windows" \
  --hid 1234:5678 --signing-key "$out/vendor.secret" "0800:$out/firmware.bin" >/dev/null
