#!/usr/bin/env python3
"""Writes an install journal in the installer's record format, as anyone who
can write the folder could: a header line, then one record a line, its
fields percent-escaped and joined by tabs, then a tab and the FNV-1a check
value of the line in 8 hex digits.

    plant-journal.py <out> <kind> [field...] [-- <kind> [field...]]...

Fields are given in UTF-8 and written in GBK (the installer's code page); a
field "@check:<linux path>" is that file's content check value (FNV-1a,
64 bits, 16 hex digits), as the installer writes down a shortcut it wrote."""
import sys

HEADER = b"ZIRadazev install journal 1\n"


def check_value(body: bytes) -> bytes:
    h = 2166136261
    for c in body:
        h ^= c
        h = (h * 16777619) & 0xFFFFFFFF
    return b"%08x" % h


def content_check(path: str) -> str:
    h = 14695981039346656037
    with open(path, "rb") as f:
        for c in f.read():
            h ^= c
            h = (h * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def escape(field: bytes) -> bytes:
    out = bytearray()
    for c in field:
        out += {0x25: b"%25", 0x09: b"%09", 0x0A: b"%0A", 0x0D: b"%0D"}.get(c, bytes([c]))
    return bytes(out)


def record(kind: str, fields: list) -> bytes:
    body = kind.encode()
    for f in fields:
        if f.startswith("@check:"):
            f = content_check(f[len("@check:"):])
        body += b"\t" + escape(f.encode("gbk"))
    return body + b"\t" + check_value(body) + b"\n"


def main(argv: list) -> None:
    out, rest = argv[0], argv[1:]
    records, current = [], []
    for arg in rest + ["--"]:
        if arg == "--":
            if current:
                records.append(record(current[0], current[1:]))
            current = []
        else:
            current.append(arg)
    with open(out, "wb") as f:
        f.write(HEADER + b"".join(records))


if __name__ == "__main__":
    main(sys.argv[1:])
