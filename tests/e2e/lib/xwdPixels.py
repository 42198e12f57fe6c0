#!/usr/bin/env python3
"""Prints a rectangle of an xwd dump (xwd -root -silent) as rows of RRGGBB
words: xwdPixels.py FILE X Y WIDTH HEIGHT, FILE '-' for standard input.
Reads the 32-bit ZPixmap dumps a 24-bit TrueColor screen gives, in either
byte order; anything else is refused with status 2."""
import struct
import sys


def main():
    path, x, y, w, h = sys.argv[1], *map(int, sys.argv[2:6])
    data = sys.stdin.buffer.read() if path == '-' else open(path, 'rb').read()
    if len(data) < 100:
        sys.exit('xwdPixels: no xwd header')
    fields = struct.unpack('>25I', data[:100])
    header_size, pixmap_format, width, height = fields[0], fields[2], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    if pixmap_format != 2 or bits_per_pixel != 32:
        print('xwdPixels: not a 32-bit ZPixmap dump', file=sys.stderr)
        sys.exit(2)
    if x < 0 or y < 0 or x + w > width or y + h > height:
        sys.exit('xwdPixels: the rectangle leaves the dump')
    start = header_size + 12 * ncolors
    order = '<I' if byte_order == 0 else '>I'
    for row in range(y, y + h):
        at = start + row * bytes_per_line
        words = [struct.unpack_from(order, data, at + 4 * col)[0] & 0xFFFFFF for col in range(x, x + w)]
        print(' '.join('%06x' % word for word in words))


main()
