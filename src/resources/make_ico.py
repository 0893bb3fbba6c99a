#!/usr/bin/env python3
"""Packs the program icon's PNG files into tarvik.ico for the Windows program's resources.

Run from this folder after make_icon.py: python3 make_ico.py. Each size is stored as the PNG it
is (an icon format Windows reads since Vista), so the result depends only on the PNG files.
"""
import struct

SIZES = (16, 32, 48, 256)


def main():
    images = []
    for size in SIZES:
        with open(f"tarvik-{size}.png", "rb") as png:
            images.append((size, png.read()))
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    directory = b""
    for size, data in images:
        # A width or height of 256 is written as 0.
        side = size % 256
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open("tarvik.ico", "wb") as ico:
        ico.write(header + directory + b"".join(data for _, data in images))


if __name__ == "__main__":
    main()
