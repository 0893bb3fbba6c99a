#!/usr/bin/env bash
# Renders the window in both languages to docs/screenshots/*.png under Xvfb, with packages made
# by tarvik-pack under a throwaway key. Needs what scripts/install-deps.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/screenshots
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tarvik-pack tarvik_ui_screens -j2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Key material made for this run only and thrown away with it.
{
  echo "package-key = $(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
  echo "tail-mask = $(tr -dc 'A-Za-z' </dev/urandom | head -c3)"
  echo "handshake-multiplier = $(( $(od -An -tu2 -N2 /dev/urandom) ))"
  echo "handshake-addend = $(( $(od -An -tu2 -N2 /dev/urandom) ))"
} >"$work/tarvik.key"
head -c 6144 /dev/urandom >"$work/image.bin"

pack="$build/tools/tarvik-pack/tarvik-pack"
mkdir -p "$work/hid" "$work/serial"
cp "$work/tarvik.key" "$work/hid/"
cp "$work/tarvik.key" "$work/serial/"
"$pack" build --key "$work/tarvik.key" -o "$work/hid/firmware.gini" --hid 1234:5678 "08000000:$work/image.bin"
"$pack" build --key "$work/tarvik.key" -o "$work/serial/firmware.gini" --chip "GD32F103C8" --serial 115200 \
  "08000000:$work/image.bin"

mkdir -p docs/screenshots
XDG_CONFIG_HOME="$work/config" xvfb-run -a -s "-screen 0 1024x768x24" \
  "$build/tests/e2e/ui/tarvik_ui_screens" docs/screenshots "$work/hid" "$work/serial"
ls docs/screenshots
