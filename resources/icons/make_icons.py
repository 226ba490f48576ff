#!/usr/bin/env python3
"""Draws the application icon of the programs that carry one.

Writes MainIcon<size>.png (8-bit RGBA) for the sizes of the icon group. The
PNGs are committed; run this again only to change the picture:
    python3 resources/icons/make_icons.py
The picture: a blue disc with a white ring and a white dot, on transparency.
"""
import math
import os
import struct
import zlib

SIZES = (256, 48, 32, 24, 16)
SAMPLES = 4  # per axis, for smooth edges


def colour_at(x, y):
    """Colour (r, g, b, a) at a point of the unit square, centre (0.5, 0.5)."""
    dx, dy = x - 0.5, y - 0.5
    r = math.hypot(dx, dy)
    if r > 0.47:
        return (0, 0, 0, 0)
    if 0.25 <= r <= 0.34:
        return (255, 255, 255, 255)
    if math.hypot(dx - 0.22, dy - 0.22) < 0.08:
        return (255, 255, 255, 255)
    shade = int(160 + 60 * (0.5 - y))
    return (20, 90, shade, 255)


def render(size):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    for i in range(3):
                        acc[i] += c[i] * c[3]
                    acc[3] += c[3]
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if acc[3]:
                row += bytes(int(acc[i] / acc[3] + 0.5) for i in range(3))
            else:
                row += b"\0\0\0"
            row.append(int(alpha + 0.5))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for size in SIZES:
        with open(os.path.join(here, "MainIcon%d.png" % size), "wb") as f:
            f.write(png(size, render(size)))


if __name__ == "__main__":
    main()
