#!/usr/bin/env python3
"""Turns an xwd screen dump (true colour, 24 or 32 bits per pixel) on standard input into a PNG
file: scripts/demo pictures the program's window with it, without an image package."""
import struct
import sys
import zlib


def channel(pixel, mask):
    if not mask:
        return 0
    while not mask & 1:
        mask >>= 1
        pixel >>= 1
    return pixel & mask


def png(width, height, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def main(target):
    dump = sys.stdin.buffer.read()
    fields = struct.unpack(">25I", dump[:100])
    header, pixmap_format, width, height = fields[0], fields[2], fields[4], fields[5]
    byte_order, bits, stride = fields[7], fields[11], fields[12]
    masks, colours = fields[14:17], fields[19]
    size = bits // 8
    if pixmap_format != 2 or size not in (3, 4):
        sys.exit("xwd_to_png: not a true-colour dump")
    start = header + colours * 12
    order = "little" if byte_order == 0 else "big"
    rows = []
    for y in range(height):
        line = dump[start + y * stride:start + y * stride + width * size]
        row = bytearray()
        for x in range(0, width * size, size):
            pixel = int.from_bytes(line[x:x + size], order)
            row += bytes(channel(pixel, mask) for mask in masks)
        rows.append(bytes(row))
    with open(target, "wb") as out:
        out.write(png(width, height, rows))


if __name__ == "__main__":
    main(sys.argv[1])
