#!/usr/bin/env python3
"""Draws the program icon (a chip with an arrow coming down into it) as PNG files.

Run from this folder: python3 make_icon.py. Needs only the standard library; the shapes are
sampled 4 x 4 times per pixel for smooth edges.
"""
import struct
import zlib

SIZES = (16, 32, 48, 256)
SAMPLES = 4

BLUE_TOP = (37, 99, 235)
BLUE_BOTTOM = (30, 58, 138)
WHITE = (255, 255, 255)
AMBER = (251, 191, 36)


def in_round_rect(x, y, left, top, right, bottom, radius):
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (x - q[0]) * (p[1] - q[1]) - (p[0] - q[0]) * (y - q[1])
    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    has_negative = d1 < 0 or d2 < 0 or d3 < 0
    has_positive = d1 > 0 or d2 > 0 or d3 > 0
    return not (has_negative and has_positive)


def colour_at(x, y):
    """The colour of the point (x, y) of the unit square, or None outside the icon."""
    if not in_round_rect(x, y, 0.04, 0.04, 0.96, 0.96, 0.18):
        return None
    if in_round_rect(x, y, 0.45, 0.12, 0.55, 0.40, 0.02) or in_triangle(x, y, (0.32, 0.36), (0.68, 0.36), (0.50, 0.56)):
        return AMBER
    if in_round_rect(x, y, 0.30, 0.48, 0.70, 0.86, 0.05):
        return WHITE
    for pin_top in (0.53, 0.64, 0.75):
        if 0.20 <= x <= 0.80 and pin_top <= y <= pin_top + 0.05:
            return WHITE
    t = (y - 0.04) / 0.92
    return tuple(round(top + (bottom - top) * t) for top, bottom in zip(BLUE_TOP, BLUE_BOTTOM))


def render(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            total = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    colour = colour_at((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    if colour is not None:
                        for i in range(3):
                            total[i] += colour[i]
                        total[3] += 1
            covered = total[3]
            if covered:
                row += bytes(round(total[i] / covered) for i in range(3))
                row.append(round(255 * covered / SAMPLES ** 2))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    for size in SIZES:
        with open(f"tarvik-{size}.png", "wb") as out:
            out.write(png(size, render(size)))
