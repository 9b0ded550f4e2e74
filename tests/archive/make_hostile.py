#!/usr/bin/env python3
"""Writes small 7z archives whose entry names a safe extractor must refuse.

Every archive stores its files uncompressed (method Copy) in one folder with
a plain header, so the names are exactly the bytes given here.
usage: make_hostile.py <output folder>
"""
import os
import struct
import sys
import zlib

SIGNATURE = b"7z\xbc\xaf\x27\x1c\x00\x04"


def number(value):
    """7z variable-length number: short forms for small values, else 0xFF + 8 bytes."""
    if value < 0x80:
        return bytes([value])
    if value < 0x4000:
        return bytes([0x80 | (value >> 8), value & 0xFF])
    return b"\xff" + struct.pack("<Q", value)


def archive(files):
    """files: list of (name, content bytes); every content non-empty."""
    data = b"".join(content for _, content in files)
    h = bytearray()
    h += b"\x01"                          # header
    h += b"\x04"                          # main streams info
    h += b"\x06" + number(0) + number(1)  # pack info: position 0, one stream
    h += b"\x09" + number(len(data)) + b"\x00"
    h += b"\x07\x0b" + number(1) + b"\x00"        # one folder, inline
    h += number(1) + b"\x01\x00"                  # one coder: Copy
    h += b"\x0c" + number(len(data)) + b"\x00"    # its unpacked size
    h += b"\x08"                                   # substreams
    h += b"\x0d" + number(len(files))
    if len(files) > 1:
        h += b"\x09" + b"".join(number(len(c)) for _, c in files[:-1])
    h += b"\x0a\x01" + b"".join(struct.pack("<I", zlib.crc32(c)) for _, c in files)
    h += b"\x00\x00"                               # end substreams, end streams
    h += b"\x05" + number(len(files))              # files info
    names = b"\x00" + b"".join(n.encode("utf-16-le") + b"\x00\x00" for n, _ in files)
    h += b"\x11" + number(len(names)) + names
    h += b"\x00\x00"                               # end files, end header
    start = struct.pack("<QQI", len(data), len(h), zlib.crc32(bytes(h)))
    return SIGNATURE + struct.pack("<I", zlib.crc32(start)) + start + data + bytes(h)


CASES = {
    "climb": [("../escaped.txt", b"x")],
    "climb-inner": [("a/../../escaped.txt", b"x")],
    "climb-backslash": [("..\\escaped.txt", b"x")],
    "absolute": [("/escaped.txt", b"x")],
    "absolute-backslash": [("\\escaped.txt", b"x")],
    "drive": [("C:\\escaped.txt", b"x")],
    "drive-relative": [("C:escaped.txt", b"x")],
    "dots-and-spaces": [("a/.. /escaped.txt", b"x")],
    "stream": [("good.txt:hidden", b"x")],
    # A good entry first: the bad one must stop the call before anything is written.
    "good-then-climb": [("good.txt", b"good"), ("../escaped.txt", b"x")],
    # The same shape with harmless names, to show the generator makes archives we accept.
    "harmless": [("good.txt", b"good"), ("sub/./other.txt", b"other")],
}

if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, files in CASES.items():
        with open(os.path.join(out, "hostile-" + name + ".7z"), "wb") as f:
            f.write(archive(files))
