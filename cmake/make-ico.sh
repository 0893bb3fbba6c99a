#!/usr/bin/env bash
# Packs square PNG images into one Windows icon file. Each image is stored as the PNG it is, which
# Windows reads inside icons at every size, so the icon holds exactly the pixels of the PNGs.
# Usage: make-ico.sh OUT.ico IMAGE.png...
set -euo pipefail

out=$1
shift
(($# > 0 && $# < 256)) || { echo "make-ico.sh: give 1 to 255 PNG images" >&2; exit 1; }

bytes() { local b; for b; do printf "\\x$(printf %02x "$b")"; done; }
le16() { bytes $(($1 & 255)) $(($1 >> 8 & 255)); }
le32() { le16 $(($1 & 65535)); le16 $(($1 >> 16)); }

sizes=()
for png; do
  # The signature, then the first chunk, IHDR, with the width and height as big-endian words.
  head=($(od -An -v -tu1 -N24 "$png"))
  if [[ ${head[*]:0:8} != "137 80 78 71 13 10 26 10" || ${#head[@]} -lt 24 ]]; then
    echo "make-ico.sh: $png is not a PNG image" >&2
    exit 1
  fi
  width=$(((head[16] << 24) | (head[17] << 16) | (head[18] << 8) | head[19]))
  height=$(((head[20] << 24) | (head[21] << 16) | (head[22] << 8) | head[23]))
  if ((width != height || width < 1 || width > 256)); then
    echo "make-ico.sh: $png is ${width}x$height; an icon image is square, at most 256 pixels" >&2
    exit 1
  fi
  sizes+=("$width")
done

tmp=$out.tmp
{
  le16 0; le16 1; le16 $#  # reserved, type icon, number of images
  offset=$((6 + 16 * $#))
  i=0
  for png; do
    length=$(stat -c %s "$png")
    # Width and height (0 stands for 256), no palette, reserved, one plane, 32 bits per pixel.
    bytes $((sizes[i] & 255)) $((sizes[i] & 255)) 0 0
    le16 1; le16 32; le32 "$length"; le32 "$offset"
    offset=$((offset + length))
    i=$((i + 1))
  done
  cat "$@"
} >"$tmp"
mv "$tmp" "$out"
