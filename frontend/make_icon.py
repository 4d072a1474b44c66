#!/usr/bin/python3
"""Draws the 512 x 512 RGBA window icon into icons/icon-512.png."""
import math
import os
import struct
import zlib

W = H = 512


def pixel(x, y):
    cx, cy = x - 255.5, y - 255.5
    r = math.hypot(cx, cy)
    if r > 240:
        return (0, 0, 0, 0)
    # A deep-blue disc with a white "V".
    base = (24, 62, 140, 255)
    u = (x - 96) / 320.0
    v = (y - 120) / 280.0
    if 0 <= v <= 1:
        left = 0.5 * v
        right = 1 - 0.5 * v
        w = 0.13
        if abs(u - left) < w * (1 - 0.3 * v) or abs(u - right) < w * (1 - 0.3 * v):
            return (250, 250, 250, 255)
    shade = int(30 * (r / 240.0))
    return (base[0], base[1] + shade // 2, base[2] + shade, 255)


def png(rows):
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    os.makedirs(os.path.join(here, "icons"), exist_ok=True)
    rows = [[pixel(x, y) for x in range(W)] for y in range(H)]
    with open(os.path.join(here, "icons", "icon-512.png"), "wb") as f:
        f.write(png(rows))
