#!/usr/bin/env python3
"""Where a Wine process's resident memory lies, by owner.

usage: breakdown.py <memmap output> <linux pid> [--against <other breakdown.json>] [--json <out>]
       breakdown.py --replay <breakdown.json> [--against <other breakdown.json>] [--label <its name>]

The map from zir_bench_memmap (the Windows view: images, heaps, stacks, other
private allocations, mapped views) is joined page by page with
/proc/<pid>/pagemap (what is resident) and /proc/<pid>/maps (Wine's own Unix
side, which Windows does not see). Prints the resident MiB by kind of owner,
the largest owners, and the largest private allocations no heap owns (frame
buffers and DIBs show there by their size: 640x420x4 is 1.03 MiB). With
--against, each kind also shows the difference to another process's
breakdown (saved with --json), e.g. a bare Wine window; --replay prints a
saved breakdown again (the process may have ended since)."""
import json
import os
import struct
import sys
from collections import defaultdict

PAGE = os.sysconf("SC_PAGE_SIZE")
MIB = 1048576.0
PAGE_GUARD = 0x100
COMPANIONS = {"node.dll", "libcurl.dll", "7-zip32.dll"}
FONTS = (".ttc", ".ttf", ".otf", ".pfb")
KINDS = [
    "program image (ZIRadazev.exe)", "companion images (node.dll, libcurl.dll, 7-zip32.dll)",
    "Wine's Windows DLLs", "heaps", "thread stacks", "other private allocations", "mapped files",
    "Wine's Unix libraries", "Wine's Unix heap and anonymous", "fonts (Unix side)", "other Unix files",
]


def read_regions(path):
    regions, counters = [], {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.split()
            if parts and parts[0] == "R" and len(parts) >= 8:
                regions.append((int(parts[1], 16), int(parts[2], 16), parts[3], parts[4], int(parts[5], 16),
                                int(parts[6], 16), parts[7]))
            elif parts and parts[0] == "W":
                counters = dict(p.split("=") for p in parts[1:])
    return sorted(regions), counters


def resident(pid, start, end):
    """The resident pages in [start, end)."""
    try:
        with open("/proc/%d/pagemap" % pid, "rb") as f:
            f.seek(start // PAGE * 8)
            data = f.read((end - start) // PAGE * 8)
    except OSError:
        return []
    return [start + i * PAGE for i in range(len(data) // 8) if struct.unpack_from("<Q", data, i * 8)[0] >> 63]


def base_name(path):
    return path.replace("\\", "/").rsplit("/", 1)[-1]


def windows_owner(region, stacks):
    base, size, state, kind, alloc, protect, owner = region
    if kind == "image":
        name = base_name(owner).lower()
        group = ("program image (ZIRadazev.exe)" if name == "ziradazev.exe" else
                 "companion images (node.dll, libcurl.dll, 7-zip32.dll)" if name in COMPANIONS else "Wine's Windows DLLs")
        return group, "image " + name
    if kind == "mapped":
        return "mapped files", "mapped " + (base_name(owner) if owner != "-" else "(section)")
    if owner == "heap":
        return "heaps", "heap"
    if alloc in stacks:
        return "thread stacks", "thread stacks"
    return "other private allocations", "private (other)"


def unix_owner(name):
    label = base_name(name) if name else "anonymous"
    if not name or name.startswith("["):
        return "Wine's Unix heap and anonymous", "unix " + label
    if label.lower().endswith(FONTS):
        return "fonts (Unix side)", "unix " + label
    if ".so" in label:
        return "Wine's Unix libraries", "unix " + label
    return "other Unix files", "unix " + label


def measure(memmap_path, pid):
    """The resident bytes by kind of owner and by owner, with the largest
    private allocations and the process's own counters."""
    regions, counters = read_regions(memmap_path)
    stacks = {r[4] for r in regions if r[5] & PAGE_GUARD}
    groups, owners = defaultdict(int), defaultdict(int)
    allocations = defaultdict(lambda: [0, 0])
    stack_sizes = defaultdict(lambda: [0, 0, 0])  # resident, committed, reserved
    seen = set()
    for region in regions:
        base, size, state = region[:3]
        if region[4] in stacks:
            stack_sizes["%08x" % region[4]][2] += size
        if state != "commit":
            continue
        pages = resident(pid, base, base + size)
        seen.update(pages)
        group, owner = windows_owner(region, stacks)
        groups[group] += len(pages) * PAGE
        owners[owner] += len(pages) * PAGE
        if group == "other private allocations":
            allocations["%08x" % region[4]][0] += len(pages) * PAGE
            allocations["%08x" % region[4]][1] += size
        if group == "thread stacks":
            stack_sizes["%08x" % region[4]][0] += len(pages) * PAGE
            stack_sizes["%08x" % region[4]][1] += size
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            parts = line.split(None, 5)
            lo, hi = (int(x, 16) for x in parts[0].split("-"))
            name = parts[5].strip() if len(parts) > 5 else ""
            if lo >= 1 << 32:
                continue
            pages = [p for p in resident(pid, lo, hi) if p not in seen]
            seen.update(pages)
            group, owner = unix_owner(name)
            groups[group] += len(pages) * PAGE
            owners[owner] += len(pages) * PAGE
    return {"groups": groups, "owners": owners, "allocations": allocations, "counters": counters,
            "stacks": len(stacks), "stack_sizes": stack_sizes}


def report(m, against, label):
    groups, owners = m["groups"], m["owners"]
    total = sum(groups.values())
    line = "   resident %.1f MiB (Windows working set %.1f MiB)" % (
        total / MIB, int(m.get("counters", {}).get("working_set", 0)) / MIB)
    if against:
        line += "; %s: %.1f MiB" % (label, sum(against["groups"].values()) / MIB)
    print(line)
    for group in KINDS:
        if not groups.get(group) and not (against and against["groups"].get(group)):
            continue
        extra = "  (%+.1f against %s)" % ((groups.get(group, 0) - against["groups"].get(group, 0)) / MIB,
                                          label) if against else ""
        name = "%s (%d)" % (group, m.get("stacks", 0)) if group == "thread stacks" else group
        print("   %6.1f MiB  %s%s" % (groups.get(group, 0) / MIB, name, extra))
    top = sorted(owners.items(), key=lambda kv: -kv[1])[:12]
    print("   largest owners (MiB): " + ", ".join("%s %.1f" % (o, s / MIB) for o, s in top))
    if against:
        more = sorted(((s - against["owners"].get(o, 0), o) for o, s in owners.items()), reverse=True)[:14]
        print("   largest owners beyond %s (MiB): " % label +
              ", ".join("%s %+.1f" % (o, d / MIB) for d, o in more if d > 0))
    stacks = sorted(m.get("stack_sizes", {}).values(), reverse=True)
    if stacks:
        print("   thread stacks, resident/committed/reserved KiB: " +
              ", ".join("%d/%d/%d" % (r // 1024, c // 1024, v // 1024) for r, c, v in stacks))
    big = [(a, r, c) for a, (r, c) in sorted(m.get("allocations", {}).items(), key=lambda kv: -kv[1][0])[:5] if r]
    if big:
        print("   largest other private allocations (resident/committed MiB): " +
              ", ".join("%s %.2f/%.2f" % (a, r / MIB, c / MIB) for a, r, c in big))


def main():
    args = sys.argv[1:]
    option = lambda o: args[args.index(o) + 1] if o in args else None
    if option("--replay"):
        with open(option("--replay")) as f:
            m = json.load(f)
    else:
        m = measure(args[0], int(args[1]))
    against = None
    if option("--against"):
        with open(option("--against")) as f:
            against = json.load(f)
    if option("--json"):
        with open(option("--json"), "w") as f:
            json.dump(m, f)
    report(m, against, option("--label") or "the bare window")


if __name__ == "__main__":
    main()
