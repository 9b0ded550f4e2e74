#!/usr/bin/env python3
"""The two releases of the update benchmark's "rebuilt programs" case, over
a release tree that make-releases.py made (linked, not copied):

    make-rebuilt.py <base release> <old programs> <new programs> <out>  -> <out>/3, <out>/4

Release 3 holds the base tree, the programs of <old programs> (the
installer, node.dll and 7-zip32.dll of one commit) in programs/, and 20 data
files in tables/; release 4 the same with the programs of <new programs>
(another commit) and every data file edited a little: a few rows changed,
one added, as a platform's data changes between releases.
"""
import os
import random
import shutil
import sys

base, old, new, out = sys.argv[1:5]
kTables = 20
kRows = 8000


def link_tree(src, dst):
    for root, _, files in os.walk(src):
        rel = os.path.relpath(root, src)
        os.makedirs(os.path.join(dst, rel), exist_ok=True)
        for f in files:
            os.link(os.path.join(root, f), os.path.join(dst, rel, f))


def table(n, edited):
    rng = random.Random(1000 + n)
    rows = [b"%06d,%s,%d,%d.%02d\r\n" % (i, b"item-%d" % rng.randrange(5000), rng.randrange(100000),
                                        rng.randrange(1000), rng.randrange(100)) for i in range(kRows)]
    if edited:
        edit = random.Random(2000 + n)
        for i in edit.sample(range(kRows), 12):
            rows[i] = b"%06d,edited,%d,0.00\r\n" % (i, edit.randrange(100000))
        rows.insert(edit.randrange(kRows), b"999999,added in release 4,1,1.00\r\n")
    return b"".join(rows)


for release, programs, edited in (("3", old, False), ("4", new, True)):
    root = os.path.join(out, release)
    shutil.rmtree(root, ignore_errors=True)
    link_tree(base, root)
    os.makedirs(os.path.join(root, "programs"))
    for name in sorted(os.listdir(programs)):
        shutil.copyfile(os.path.join(programs, name), os.path.join(root, "programs", name))
    os.makedirs(os.path.join(root, "tables"))
    for n in range(kTables):
        with open(os.path.join(root, "tables", "table%02d.csv" % n), "wb") as f:
            f.write(table(n, edited))
