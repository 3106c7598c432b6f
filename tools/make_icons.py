#!/usr/bin/python3
"""Draws the application icons into icons/.

A rounded tile with the violet-indigo gradient of the shell and a white check mark.
Run with Debian's /usr/bin/python3 (standard library only):

    /usr/bin/python3 tools/make_icons.py [icons-dir]

Outputs 32x32.png, 128x128.png, 128x128@2x.png, icon.png (512x512), icon.icns and
icon.ico. The 32x32 image is fully opaque: its corners are filled with the deep
indigo of the shell so that the tray and window decorations never see transparency.
"""

import math
import os
import struct
import sys
import zlib

# Gradient stops at 140 degrees: #5B4BFF 0%, #8B5CF6 55%, #B26BFF 100%.
STOPS = [(0.0, (0x5B, 0x4B, 0xFF)), (0.55, (0x8B, 0x5C, 0xF6)), (1.0, (0xB2, 0x6B, 0xFF))]
DEEP = (0x17, 0x13, 0x3D)
# The check mark "M5 12.5l4.5 4.5L19 7.5" in a 24 x 24 view box.
CHECK = [(5.0, 12.5), (9.5, 17.0), (19.0, 7.5)]


def gradient(t):
    t = min(1.0, max(0.0, t))
    for (t0, c0), (t1, c1) in zip(STOPS, STOPS[1:]):
        if t <= t1:
            f = (t - t0) / (t1 - t0)
            return tuple(a + (b - a) * f for a, b in zip(c0, c1))
    return STOPS[-1][1]


def rounded_rect_distance(x, y, half, radius):
    # Signed distance from the centre-relative point to a rounded square.
    qx = abs(x) - (half - radius)
    qy = abs(y) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def segment_distance(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(1.0, max(0.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def render(size, opaque):
    """Returns the RGBA rows of one icon of the given size."""
    half = size / 2.0
    radius = size * 0.23
    # Gradient direction for 140 degrees (CSS: 0deg points up, clockwise).
    ang = math.radians(140.0)
    gx, gy = math.sin(ang), -math.cos(ang)
    span = abs(gx) * size + abs(gy) * size
    # The mark takes the middle 60 % of the tile.
    mark_scale = size * 0.6 / 24.0
    mark_off = size * 0.2
    stroke = 3.2 * mark_scale
    pts = [(mark_off + x * mark_scale, mark_off + y * mark_scale) for x, y in CHECK]
    rows = []
    for j in range(size):
        row = bytearray()
        for i in range(size):
            px, py = i + 0.5, j + 0.5
            d = rounded_rect_distance(px - half, py - half, half, radius)
            tile = min(1.0, max(0.0, 0.5 - d))
            t = ((px - half) * gx + (py - half) * gy) / span + 0.5
            r, g, b = gradient(t)
            dm = min(segment_distance(px, py, pts[0], pts[1]),
                     segment_distance(px, py, pts[1], pts[2]))
            mark = min(1.0, max(0.0, stroke / 2.0 + 0.5 - dm)) * tile
            r = r + (255 - r) * mark
            g = g + (255 - g) * mark
            b = b + (255 - b) * mark
            if opaque:
                r = DEEP[0] + (r - DEEP[0]) * tile
                g = DEEP[1] + (g - DEEP[1]) * tile
                b = DEEP[2] + (b - DEEP[2]) * tile
                a = 255
            else:
                a = round(255 * tile)
                if a == 0:
                    r = g = b = 0
            row += bytes((round(r), round(g), round(b), a))
        rows.append(bytes(row))
    return rows


def png(rows, size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + r for r in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    table, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        table += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return out + table + blobs


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "icons")
    os.makedirs(out, exist_ok=True)
    made = {}
    for size in (16, 32, 48, 128, 256, 512):
        made[size] = png(render(size, opaque=(size == 32)), size)
    files = {
        "32x32.png": made[32],
        "128x128.png": made[128],
        "128x128@2x.png": made[256],
        "icon.png": made[512],
        "icon.icns": icns([(b"icp5", made[32]), (b"ic07", made[128]), (b"ic08", made[256]),
                           (b"ic09", made[512])]),
        "icon.ico": ico([(16, made[16]), (32, made[32]), (48, made[48]), (256, made[256])]),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
