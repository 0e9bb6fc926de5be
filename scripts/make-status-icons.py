#!/usr/bin/env python3
"""Draws the status item's images into Resources/ as 32x32 PNG files.

A block between two plates; the animation frames press the block flatter
and let it spring back. Mid-tone colours so that the icon reads on light
and dark panels alike. Only the standard library: supersampled shapes
written with zlib.
"""
import os
import struct
import sys
import zlib

SIZE = 32
SUPERSAMPLE = 4


def png(path, pixels):
    rows = b"".join(b"\x00" + bytes(row) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def draw(shapes):
    """shapes: (x0, y0, x1, y1, radius, (r, g, b, a)) in icon pixels, painted in order."""
    pixels = [[0] * (SIZE * 4) for _ in range(SIZE)]
    for y in range(SIZE):
        for x in range(SIZE):
            colour = [0.0, 0.0, 0.0, 0.0]
            for x0, y0, x1, y1, radius, (r, g, b, a) in shapes:
                hits = 0
                for sy in range(SUPERSAMPLE):
                    for sx in range(SUPERSAMPLE):
                        px = x + (sx + 0.5) / SUPERSAMPLE
                        py = y + (sy + 0.5) / SUPERSAMPLE
                        if x0 <= px <= x1 and y0 <= py <= y1:
                            cx = min(max(px, x0 + radius), x1 - radius)
                            cy = min(max(py, y0 + radius), y1 - radius)
                            if (px - cx) ** 2 + (py - cy) ** 2 <= radius ** 2 + 1e-9:
                                hits += 1
                coverage = hits / SUPERSAMPLE ** 2 * a / 255.0
                if coverage:
                    # "over" compositing
                    out_a = coverage + colour[3] * (1 - coverage)
                    for i, c in enumerate((r, g, b)):
                        colour[i] = (c * coverage + colour[i] * colour[3] * (1 - coverage)) / out_a
                    colour[3] = out_a
            pixels[y][x * 4:x * 4 + 4] = [round(colour[0]), round(colour[1]), round(colour[2]), round(colour[3] * 255)]
    return pixels


def icon(block_height, plate, block, background=None):
    top = 16 - block_height / 2
    bottom = 16 + block_height / 2
    shapes = []
    if background:
        shapes.append((0, 0, 32, 32, 7, background))
    shapes += [
        (4, top - 5, 28, top - 1.5, 1.5, plate),     # upper plate
        (4, bottom + 1.5, 28, bottom + 5, 1.5, plate),  # lower plate
        (8, top, 24, bottom, 2, block),              # the file being pressed
    ]
    return draw(shapes)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "Resources")
    plate = (70, 140, 220, 255)
    block = (120, 190, 120, 255)
    grey = (140, 140, 140, 200)
    white = (255, 255, 255, 255)
    images = {
        "menubar-cramble-normal": icon(14, plate, block),
        "menubar-cramble-clicked": icon(14, white, white, background=plate),
        "menubar-cramble-disabled": icon(14, grey, grey),
        "menubar-cramble-normal-a1": icon(11, plate, block),
        "menubar-cramble-normal-a2": icon(7, plate, block),
        "menubar-cramble-normal-a3": icon(4, plate, block),
        "menubar-cramble-normal-a4": icon(9, plate, block),
    }
    for name, pixels in images.items():
        png(os.path.join(folder, name + ".png"), pixels)


if __name__ == "__main__":
    main()
