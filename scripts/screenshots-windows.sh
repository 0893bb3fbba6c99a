#!/usr/bin/env bash
# Renders the Windows window (tarvik.exe under wine) in both languages to docs/screenshots/windows-*.png
# under Xvfb: idle, in the middle of an upgrade of a simulated HID and serial device, and the box of
# a failed upgrade with its reason. Needs
# what scripts/install-deps.sh installs and python3; builds the Windows programs first if needed
# (with the preset of scripts/test.sh's windows stage).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TARVIK_SCREENSHOTS_BUILD:-build/windows}
if [[ ! -f $build/CMakeCache.txt ]]; then
  scripts/build-mingw-libsodium.sh
  cmake --preset windows -B "$build" >/dev/null
fi
cmake --build "$build" --target tarvik tarvik_win_screens -j2

# A prefix of its own, so that it gets the Chinese font link whatever the build's prefix has.
state="$PWD/$build/wine-screens"
work=$(mktemp -d)
trap 'cmake/wine-run.sh "$state" --stop; rm -rf "$work"' EXIT

mkdir -p docs/screenshots
# The pictures are taken inside a wine desktop of their own, which draws the window frames.
xvfb-run -a -s "-screen 0 1024x768x24" \
  env TARVIK_PLATFORM=sim cmake/wine-run.sh "$state" explorer "/desktop=tarvik,900x600" \
  "$PWD/$build/tests/e2e/ui_win/tarvik_win_screens.exe" "$PWD/$build/src/ui_win/tarvik.exe" "$work"

# 24-bit bottom-up BMP to PNG, with the standard library alone.
python3 - "$work" docs/screenshots <<'PY'
import pathlib, struct, sys, zlib

source, target = map(pathlib.Path, sys.argv[1:])
for bmp in sorted(source.glob("*.bmp")):
    data = bmp.read_bytes()
    offset, = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(height - 1, -1, -1):
        row = data[offset + y * stride: offset + y * stride + width * 3]
        rgb = bytearray(row)
        rgb[0::3], rgb[2::3] = row[2::3], row[0::3]
        rows.append(b"\0" + bytes(rgb))
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))
    (target / (bmp.stem + ".png")).write_bytes(png)
    print(target / (bmp.stem + ".png"))
PY
