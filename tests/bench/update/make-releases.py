#!/usr/bin/env python3
"""The two releases of the update benchmark: release 1, <files> files of
<MiB> MiB in all (half random bytes, half repeated text: compresses like a
mix of programs and data), and release 2, the same tree with <percent> of
its files rewritten (new content, same size).

    make-releases.py <out> <MiB> <files> <percent>   -> <out>/1, <out>/2
"""
import os
import random
import shutil
import sys

out, mb, n, percent = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
size = mb * 1024 * 1024 // n
text = b"Velmora platform data line %d\r\n" * 64


def body(rng):
    return rng.randbytes(size // 2) + (text * (size // len(text) + 1))[: size - size // 2]


def path(root, i):
    return os.path.join(root, "module%02d" % (i % 40), "part%03d" % (i // 40 % 250), "file%05d.dat" % i)


rng = random.Random(20261221)
first, second = os.path.join(out, "1"), os.path.join(out, "2")
for i in range(n):
    p = path(first, i)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(body(rng))
shutil.copytree(first, second)
changed = max(1, int(n * percent / 100))
for i in random.Random(7).sample(range(n), changed):
    with open(path(second, i), "wb") as f:
        f.write(body(rng))
print(changed)
