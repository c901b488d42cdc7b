#!/usr/bin/env python3
"""Draws the program icon (apps/tovix-windows/window/icon/tovix.png): a blue rounded
square with a white "t" and a green link dot, anti-aliased by supersampling. Uses only the
standard library so that the picture can be made again anywhere.

Usage: tools/icon/make_icon.py OUTPUT.png [SIZE]
"""
import struct
import sys
import zlib

BLUE = (0x20, 0x56, 0xBD)
WHITE = (0xFF, 0xFF, 0xFF)
GREEN = (0x06, 0x74, 0x56)
LIGHT = (0xDF, 0xEB, 0xFA)


def inside_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour_at(u, v):
    """The colour at (u, v) in the unit square, or None for transparent."""
    if not inside_round_rect(u, v, 0.03, 0.03, 0.97, 0.97, 0.2):
        return None
    # The "t": a stem with a rounded foot and a cross bar.
    if inside_round_rect(u, v, 0.36, 0.18, 0.52, 0.80, 0.08):
        return WHITE
    if inside_round_rect(u, v, 0.24, 0.34, 0.68, 0.47, 0.06):
        return WHITE
    if inside_round_rect(u, v, 0.36, 0.66, 0.70, 0.80, 0.07):
        return WHITE
    # The link dot, ringed in light blue.
    d = (u - 0.74) ** 2 + (v - 0.30) ** 2
    if d <= 0.085 ** 2:
        return GREEN
    if d <= 0.115 ** 2:
        return LIGHT
    return BLUE


def render(size, samples=4):
    rows = []
    for y in range(size):
        row = bytearray([0])  # filter: none
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    c = colour_at((x + (sx + 0.5) / samples) / size, (y + (sy + 0.5) / samples) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            n = samples * samples
            alpha = acc[3] // n
            if alpha == 0:
                row += bytes(4)
            else:
                covered = acc[3] / 255
                row += bytes([round(acc[0] / covered), round(acc[1] / covered), round(acc[2] / covered), alpha])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9))
            + chunk(b"IEND", b""))


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    size = int(sys.argv[2]) if len(sys.argv) == 3 else 256
    with open(sys.argv[1], "wb") as out:
        out.write(png(size, render(size)))


if __name__ == "__main__":
    main()
