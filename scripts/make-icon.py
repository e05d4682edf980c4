#!/usr/bin/env python3
"""Draws the application icon (a printer with a network badge) into src/app/spoolgate.ico.

    scripts/make-icon.py [OUT.ico]

Pure Python: 32-bit images at 16, 24, 32, 48 and 64 pixels, 4x4 supersampled. The .ico is
committed; run this again only to change the picture.
"""
import os
import struct
import sys

SIZES = (16, 24, 32, 48, 64)


def rounded_rect(x, y, x0, y0, x1, y1, r):
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


# Shapes in unit coordinates, drawn in order (later ones on top): (test, BGRA colour).
SHAPES = [
    (lambda x, y: rounded_rect(x, y, 0.22, 0.06, 0.78, 0.40, 0.02), (250, 250, 250, 255)),   # paper in
    (lambda x, y: rounded_rect(x, y, 0.06, 0.30, 0.94, 0.74, 0.08), (90, 74, 60, 255)),      # body
    (lambda x, y: rounded_rect(x, y, 0.10, 0.34, 0.90, 0.44, 0.03), (130, 112, 96, 255)),    # top edge
    (lambda x, y: rounded_rect(x, y, 0.20, 0.60, 0.80, 0.94, 0.02), (255, 255, 255, 255)),   # paper out
    (lambda x, y: 0.28 <= x <= 0.66 and (0.70 <= y <= 0.73 or 0.78 <= y <= 0.81), (150, 150, 150, 255)),
    (lambda x, y: circle(x, y, 0.80, 0.46, 0.04), (60, 200, 60, 255)),                       # ready light
    (lambda x, y: circle(x, y, 0.78, 0.80, 0.20), (204, 102, 0, 255)),                       # network badge
    (lambda x, y: circle(x, y, 0.78, 0.80, 0.16) and (abs(x - 0.78) < 0.025 or abs(y - 0.80) < 0.025
                                                      or abs((x - 0.78) ** 2 + (y - 0.80) ** 2 - 0.09 ** 2) < 0.004),
     (255, 255, 255, 255)),
]


def render(size):
    ss = 4
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) / size
                    y = (py + (sy + 0.5) / ss) / size
                    colour = (0, 0, 0, 0)
                    for test, c in SHAPES:
                        if test(x, y):
                            colour = c
                    a = colour[3] / 255.0
                    for i in range(3):
                        acc[i] += colour[i] * a
                    acc[3] += a
            n = ss * ss
            alpha = acc[3] / n
            if alpha > 0:
                bgr = [int(round(acc[i] / acc[3])) for i in range(3)]
            else:
                bgr = [0, 0, 0]
            row.append(bytes(bgr + [int(round(alpha * 255))]))
        rows.append(row)
    return rows


def image_bytes(size):
    rows = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(b"".join(rows[y]) for y in reversed(range(size)))  # bottom-up
    mask_stride = ((size + 31) // 32) * 4
    mask = bytes(mask_stride * size)  # alpha carries transparency
    return header + pixels + mask


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src", "app", "spoolgate.ico")
    images = [image_bytes(s) for s in SIZES]
    data = struct.pack("<HHH", 0, 1, len(SIZES))
    offset = 6 + 16 * len(SIZES)
    for s, img in zip(SIZES, images):
        data += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    data += b"".join(images)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
