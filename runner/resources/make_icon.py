#!/usr/bin/env python3
"""Writes tovra.ico: a cyan shield on the window's dark navy, at 16, 32 and 48
pixels (PNG entries). Run again only to change the picture; the .ico is kept in
the repository so the build needs no Python."""
import struct
import zlib
from pathlib import Path

NAVY = (0x05, 0x0B, 0x18)
CYAN = (0x2E, 0xD3, 0xF2)


def coverage(size, inside, samples=4):
    """Anti-aliased coverage of `inside(x, y)` (unit square coordinates) per pixel."""
    grid = []
    for py in range(size):
        row = []
        for px in range(size):
            hits = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / size
                    y = (py + (sy + 0.5) / samples) / size
                    hits += inside(x, y)
            row.append(hits / (samples * samples))
        grid.append(row)
    return grid


def rounded_square(x, y, r=0.22):
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def shield(x, y):
    dx = abs(x - 0.5)
    if y < 0.2 or y > 0.84:
        return False
    if y < 0.52:
        return dx <= 0.3
    # narrows to a point at the bottom
    return dx <= 0.3 * (0.84 - y) / 0.32


def png(size):
    back = coverage(size, rounded_square)
    front = coverage(size, shield)
    raw = bytearray()
    for y in range(size):
        raw.append(0)
        for x in range(size):
            f = front[y][x]
            rgb = [round(NAVY[i] * (1 - f) + CYAN[i] * f) for i in range(3)]
            raw += bytes(rgb) + bytes([round(255 * back[y][x])])

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")


def ico(sizes):
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


if __name__ == "__main__":
    Path(__file__).with_name("tovra.ico").write_bytes(ico([16, 32, 48]))
