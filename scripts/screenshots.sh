#!/usr/bin/env bash
# Renders the window in both languages to docs/screenshots/*.png under Xvfb, with packages made
# by tarvik-pack under a throwaway key: idle, and in the middle of an upgrade of a simulated HID
# and serial device. Needs what scripts/install-deps.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."

# The demo's tree by default; TARVIK_SCREENSHOTS_BUILD names another build directory to use.
build=${TARVIK_SCREENSHOTS_BUILD:-build/demo}
[[ -f $build/CMakeCache.txt ]] || cmake --preset demo -B "$build" >/dev/null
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
head -c 4096 "$work/image.bin" >"$work/first.bin"
tail -c 2048 "$work/image.bin" >"$work/second.bin"

pack="$build/tools/tarvik-pack/tarvik-pack"
mkdir -p "$work/hid" "$work/serial"
cp "$work/tarvik.key" "$work/hid/"
cp "$work/tarvik.key" "$work/serial/"
# Two segments: the HID shot in progress is taken with the first one written.
"$pack" build --key "$work/tarvik.key" -o "$work/hid/firmware.gini" --hid 1234:5678 \
  "08000000:$work/first.bin" "08010000:$work/second.bin"
"$pack" build --key "$work/tarvik.key" -o "$work/serial/firmware.gini" --chip "GD32F103C8" --serial 115200 \
  "08000000:$work/image.bin"

mkdir -p docs/screenshots
XDG_CONFIG_HOME="$work/config" xvfb-run -a -s "-screen 0 1024x768x24" \
  "$build/tests/e2e/ui/tarvik_ui_screens" docs/screenshots "$work/hid" "$work/serial"
ls docs/screenshots
