#!/usr/bin/env python3
"""ECDSA signature: DER SEQUENCE { INTEGER r, INTEGER s } (what openssl dgst
-sign writes) to the 64 raw bytes r || s the installer reads.
usage: der-to-raw.py IN.der OUT.raw"""
import sys


def read_length(der, i):
    n = der[i]
    if n < 0x80:
        return n, i + 1
    count = n & 0x7F
    return int.from_bytes(der[i + 1:i + 1 + count], "big"), i + 1 + count


def main():
    der = open(sys.argv[1], "rb").read()
    if der[0] != 0x30:
        sys.exit("not a DER sequence")
    _, i = read_length(der, 1)
    raw = b""
    for _ in range(2):
        if der[i] != 0x02:
            sys.exit("not a DER integer")
        n, i = read_length(der, i + 1)
        raw += int.from_bytes(der[i:i + n], "big").to_bytes(32, "big")
        i += n
    open(sys.argv[2], "wb").write(raw)


main()
