#!/usr/bin/env python3
"""Reads an `strace -f -y` trace of an installer run (the Wine server in it)
and checks that every file named was flushed (fsync or fdatasync on a
descriptor of that path, or of a temporary name beside it that was renamed
over it) before the run discarded anything it could have gone back to: the
first removal of a ".bak" backup or of the journal inside the installation.

    flush-order.py <trace> <installation folder> <relative path>...

Prints the files flushed late or never; exit code 1 when there is one."""
import re
import sys

CALL = re.compile(r'^\s*(?:\[pid\s+)?(\d+)\]?\s+(\w+)\((.*)')
# A call another thread's interrupted: "<unfinished ...>" at its start, and
# "<... fsync resumed>) = 0" on its own line when it returns.
RESUMED = re.compile(r'^\s*(?:\[pid\s+)?(\d+)\]?\s+<\.\.\. (\w+) resumed>(.*)')
FD_PATH = re.compile(r'^\d+<(.*?)>')
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')


def unescape(text: str) -> str:
    """strace's escapes (\\ooo, \\xhh, \\n ...) back to the UTF-8 path."""
    out = bytearray()
    i = 0
    raw = text.encode("utf-8", "surrogateescape")
    while i < len(raw):
        c = raw[i]
        if c == 0x5C and i + 1 < len(raw):
            n = raw[i + 1]
            if n == ord("x") and i + 3 < len(raw):
                out.append(int(raw[i + 2:i + 4], 16))
                i += 4
                continue
            if 0x30 <= n <= 0x37:
                j = i + 1
                while j < len(raw) and j < i + 4 and 0x30 <= raw[j] <= 0x37:
                    j += 1
                out.append(int(raw[i + 1:j], 8))
                i = j
                continue
            out.append({ord("n"): 10, ord("t"): 9, ord("r"): 13}.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return out.decode("utf-8", "replace")


def main(argv: list) -> int:
    trace, folder, wanted = argv[0], argv[1].rstrip("/") + "/", [w for w in argv[2:]]
    flushed = {}  # path -> the line where its first flush returned
    pending = {}  # thread -> the path of its flush still under way
    discard = None
    with open(trace, encoding="utf-8", errors="surrogateescape") as f:
        for number, line in enumerate(f):
            r = RESUMED.match(line)
            if r:
                path = pending.pop(r.group(1), None)
                if path is not None and r.group(2) in ("fsync", "fdatasync") and " = 0" in r.group(3):
                    flushed.setdefault(path, number)
                continue
            m = CALL.match(line)
            if not m:
                continue
            thread, call, args = m.group(1), m.group(2), m.group(3)
            if call in ("fsync", "fdatasync"):
                p = FD_PATH.match(args)
                if p and "<unfinished ...>" in line:
                    pending[thread] = unescape(p.group(1))
                elif p and " = 0" in line:
                    flushed.setdefault(unescape(p.group(1)), number)
            elif call in ("unlink", "unlinkat") and discard is None:
                names = [unescape(q) for q in QUOTED.findall(args)]
                dirs = FD_PATH.search(args)
                for name in names:
                    if not name.startswith("/") and dirs:
                        name = unescape(dirs.group(1)).rstrip("/") + "/" + name
                    if name.startswith(folder) and (name.endswith(".bak") or name == folder + "install.journal"):
                        discard = (number, name)
    if discard is None:
        print("no backup or journal removal in the trace")
        return 1
    late = []
    for relative in wanted:
        target = folder + relative
        # The file itself, or the temporary name beside it that is renamed
        # over it (".new").
        times = [n for p, n in flushed.items() if p in (target, target + ".new")]
        if not times or min(times) > discard[0]:
            late.append(relative)
    for relative in late:
        print("not flushed before %s was removed: %s" % (discard[1][len(folder):], relative))
    return 1 if late else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
