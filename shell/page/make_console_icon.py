#!/usr/bin/env python3
"""Draws console.ico, the console shortcut's icon: the page's teal hexagon
mark with a small console screen in it, 16 x 16, 32-bit with alpha, one image.
With --program it draws the installer program's own icon instead: the same
mark in 16, 32 and 48 pixels (shell/ZIRadazev.ico).
Run it again after changing the drawing and commit the .ico it writes."""
import math
import struct
import sys

SIZE = 16
SUPER = 8  # supersampling per axis, for smooth edges at 16 px


def lerp(a, b, f):
    return tuple(int(round(x + (y - x) * f)) for x, y in zip(a, b))


def inside_hexagon(x, y):
    # Pointy-top hexagon centred in the tile, as in the page's logo.
    cx, cy, r = 8.0, 8.0, 7.9
    dx, dy = abs(x - cx), abs(y - cy)
    w = r * math.sqrt(3) / 2
    return dx <= w and dy <= r and dy <= r - dx / math.sqrt(3)


def colour_at(x, y):
    """RGBA of one sample point, or None outside the mark."""
    if not inside_hexagon(x, y):
        return None
    # Screen: dark face with a teal prompt line, the console's sign.
    if 3.5 <= x <= 12.5 and 4.5 <= y <= 10.5:
        if 5.0 <= x <= 7.0 and 7.0 <= y <= 8.2:
            return (0xff, 0xff, 0xff, 255)
        if 8.0 <= x <= 11.0 and 7.0 <= y <= 8.2:
            return (0x00, 0xcc, 0x99, 255)
        return (0x1d, 0x20, 0x23, 255)
    # Stand and foot of the screen.
    if (7.0 <= x <= 9.0 and 10.5 < y <= 11.8) or (5.5 <= x <= 10.5 and 11.8 < y <= 12.8):
        return (0x1d, 0x20, 0x23, 255)
    f = (x + y) / (2 * SIZE)
    return lerp((0x33, 0xe0, 0xb0), (0x00, 0x99, 0xaa), f) + (255,)


def pixels(size=SIZE):
    scale = SIZE / size  # the drawing is made on a 16-unit grid
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SUPER):
                for sx in range(SUPER):
                    c = colour_at((px + (sx + 0.5) / SUPER) * scale, (py + (sy + 0.5) / SUPER) * scale)
                    if c:
                        for i in range(3):
                            acc[i] += c[i] * c[3]
                        acc[3] += c[3]
            n = SUPER * SUPER
            a = acc[3] / n
            if a == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(int(round(acc[i] / acc[3])) for i in range(3)) + (int(round(a)),))
        rows.append(row)
    return rows


def image_bytes(size):
    rows = pixels(size)
    xor = bytearray()
    for row in reversed(rows):  # DIBs run bottom-up
        for r, g, b, a in row:
            xor += bytes((b, g, r, a))
    # AND mask: 1 bit per pixel, rows padded to 32 bits; set where transparent.
    mask = bytearray()
    for row in reversed(rows):
        bits = 0
        row_bits = bytearray((size + 31) // 32 * 4)
        for i, (_, _, _, a) in enumerate(row):
            if a == 0:
                row_bits[i // 8] |= 0x80 >> (i % 8)
        mask += row_bits
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    return header + xor + mask


def ico_bytes(sizes=(SIZE,)):
    images = [image_bytes(size) for size in sizes]
    directory = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        directory += struct.pack('<BBBBHHII', size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return directory + b''.join(images)


if __name__ == '__main__':
    args = [a for a in sys.argv[1:] if a != '--program']
    program = '--program' in sys.argv[1:]
    out = args[0] if args else ('ZIRadazev.ico' if program else 'console.ico')
    data = ico_bytes((16, 32, 48) if program else (SIZE,))
    with open(out, 'wb') as f:
        f.write(data)
    print(out, len(data), 'bytes')
