#!/usr/bin/env python3
"""Draws the program's icon: one 48 x 48 image, 32-bit colour with alpha.

A rounded blue tile with a white arrow that bends down into a tray: a
download that is sent elsewhere. Written as an .ico by hand, so the build
needs nothing beyond Python's standard library.
"""
import struct
import sys

SIZE = 48
SS = 4  # supersampling per axis, for smooth edges


def inside_rounded_square(x, y):
    m, r = 2.0, 9.0
    lo, hi = m, SIZE - m
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_glyph(x, y):
    # A curved shaft: a quarter ring from the top left bending down.
    cx, cy = 30.0, 26.0
    d2 = (x - cx) ** 2 + (y - cy) ** 2
    if x <= cx and y <= cy and 10.5 ** 2 <= d2 <= 15.5 ** 2:
        return True
    # The head: a triangle pointing down under the ring's end.
    top, tip = 24.0, 36.0
    if top <= y <= tip:
        half = 8.0 * (tip - y) / (tip - top)
        if abs(x - 30.0) <= half:
            return True
    # The tray.
    if 38.0 <= y <= 41.0 and 11.0 <= x <= 37.0:
        return True
    if 33.0 <= y <= 41.0 and (11.0 <= x <= 14.0 or 34.0 <= x <= 37.0):
        return True
    return False


def pixel(px, py):
    tile = glyph = 0
    for sy in range(SS):
        for sx in range(SS):
            x = px + (sx + 0.5) / SS
            y = py + (sy + 0.5) / SS
            if inside_rounded_square(x, y):
                tile += 1
                if inside_glyph(x, y):
                    glyph += 1
    n = SS * SS
    if tile == 0:
        return (0, 0, 0, 0)
    t = py / SIZE  # vertical gradient, teal at the top to deep blue
    bg = (int(22 + 10 * t), int(160 - 90 * t), int(200 - 30 * t))
    g = glyph / tile
    rgb = tuple(int(bg[i] * (1 - g) + 255 * g) for i in range(3))
    return rgb + (int(255 * tile / n),)


def main(out):
    rows = []
    for py in range(SIZE - 1, -1, -1):  # bottom-up, as a DIB
        row = bytearray()
        for px in range(SIZE):
            r, g, b, a = pixel(px, py)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    xor = b"".join(rows)
    and_row = (SIZE + 31) // 32 * 4
    mask = bytes(and_row * SIZE)  # alpha decides; the AND mask stays clear
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = header + xor + mask
    icondir = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    with open(out, "wb") as f:
        f.write(icondir + entry + image)


if __name__ == "__main__":
    main(sys.argv[1])
