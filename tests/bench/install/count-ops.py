#!/usr/bin/env python3
"""File-system operations per installed file, from a Wine trace of one install.

usage: count-ops.py <trace> <install folder> <installer folder> <files>
       count-ops.py --relay-include     (the RelayInclude list the trace needs)

The trace is the installer's stderr under WINEDEBUG=+relay,+file with relay
limited to the ntdll file calls below: "Call ntdll.X(...)" names each call,
and the file channel's name lookups that follow on the same thread name its
path (a lookup "not found" is a name that does not exist yet, which Wine
answers by reading the whole folder). The install is cut into phases by
markers of the installer's own order of work:
  extraction  from the first look at the archiver library beside the program,
  placement   from the read of the extracted manifest (temp\\md5.update),
  end         at the first touch of the web service folder, the installed
              manifest or the installer's own program (what follows placement).
Counted are the calls on the threads that work in the install folder or the
installer's cache, whose path (when they have one) lies there. Extraction
counts the archiver's thread (the one creating files in temp\); what other
threads do meanwhile (a run planned ahead places files while the package
extracts) counts as placement."""
import re
import sys
from collections import Counter

CALLS = {
    "NtCreateFile": "open/create",
    "NtOpenFile": "open/create",
    "NtQueryAttributesFile": "attribute query",
    "NtQueryFullAttributesFile": "attribute query",
    "NtQueryDirectoryFile": "folder listing",
    "NtQueryDirectoryFileEx": "folder listing",
    "NtQueryInformationFile": "handle query",
    "NtSetInformationFile": "set info",
}
# NtSetInformationFile's information classes.
RENAME = {0x0A, 0x41}
DELETE = {0x0D, 0x40}
# A handle's position (SetFilePointerEx before a read of the archive): no
# operation on any file's name, data or metadata; shown apart, not counted.
POSITION = {0x0E}
KINDS = ["open/create", "attribute query", "folder listing", "rename", "delete", "set info", "handle query"]

CALL = re.compile(r"^([0-9a-f]{4}):Call ntdll\.(\w+)\((.*)\) ret=")
RET = re.compile(r"^([0-9a-f]{4}):Ret  ntdll\.(\w+)\(")
FOUND = re.compile(r'^([0-9a-f]{4}):trace:file:nt_to_unix_file_name\w* L"(.*?)" -> ')
MISSING = re.compile(r'^([0-9a-f]{4}):trace:file:nt_to_unix_file_name\w* L"(.*?)" not found in "(.*?)"')
CREATE = re.compile(r'^([0-9a-f]{4}):trace:file:NtCreateFile .*? name=L"(.*?)" .*? disp=(\d+)')


# What each phase may cost per installed file: the floor writes each file
# once; extraction and placement each come near that.
GOAL_EXTRACTION = 2.5
GOAL_PLACEMENT = 3.0

def clean(name):
    name = name.replace("\\\\", "\\")
    if name.startswith("\\??\\"):
        name = name[4:]
    return name.lower()


def main():
    if sys.argv[1:] == ["--relay-include"]:
        print(";".join("ntdll." + c for c in CALLS))
        return 0
    trace, install, own, files = sys.argv[1], sys.argv[2].lower(), sys.argv[3].lower(), int(sys.argv[4])
    ops = []  # [tid, call, args, path, missing, disp]
    pending = {}
    with open(trace, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = CALL.match(line)
            if m:
                if m.group(2) in CALLS:
                    op = [m.group(1), m.group(2), m.group(3).split(","), None, False, None]
                    ops.append(op)
                    pending[m.group(1)] = op
                continue
            m = RET.match(line)
            if m:
                pending.pop(m.group(1), None)
                continue
            m = CREATE.match(line)
            if m and m.group(1) in pending:
                pending[m.group(1)][5] = int(m.group(3))
                continue
            m = MISSING.match(line)
            if m and m.group(1) in pending:
                op = pending[m.group(1)]
                if op[3] is None:
                    drive = m.group(3).rstrip("/").rsplit("/", 1)[-1]  # ".../dosdevices/d:"
                    op[3] = drive + "\\" + clean(m.group(2))
                    op[4] = True
                continue
            m = FOUND.match(line)
            if m and m.group(1) in pending and pending[m.group(1)][3] is None:
                pending[m.group(1)][3] = clean(m.group(2))
    cache = own + "cache\\"
    mine = lambda p: p is not None and (p.startswith(install) or p.startswith(cache))
    threads = {op[0] for op in ops if mine(op[3])}
    archiver = own + "7-zip32.dll"
    manifest = install + "temp\\md5.update"
    after = (install + "webservice\\", install + "md5.update", own + "ziradazev.exe")
    start = place = end = None
    for i, op in enumerate(ops):
        path = op[3] or ""
        if start is None and path == archiver:
            start = i
        elif start is not None and place is None and path == manifest and op[1] == "NtCreateFile" and op[5] == 1:
            place = i
        elif place is not None and end is None and (path.startswith(after[0]) or path in after[1:]):
            end = i
    if start is None or place is None:
        print("   (the trace shows no extraction or no placement: %d calls traced)" % len(ops))
        return 1
    if end is None:
        end = len(ops)

    # The archiver writes on the thread that creates files in temp\; a run
    # planned ahead places files on other threads while it extracts, and
    # those calls are the placement's.
    temp = install + "temp\\"
    writers = {op[0] for op in ops[start:place]
               if op[1] == "NtCreateFile" and op[5] not in (None, 1) and (op[3] or "").startswith(temp)}

    def count(lo, hi, keep):
        kinds, missing = Counter(), 0
        for op in ops[lo:hi]:
            if op[0] not in threads or (op[3] is not None and not mine(op[3])) or not keep(op[0]):
                continue
            kind = CALLS[op[1]]
            if op[1] == "NtSetInformationFile":
                info_class = int(op[2][-1], 16)
                kind = "rename" if info_class in RENAME else "delete" if info_class in DELETE else \
                    "seek" if info_class in POSITION else "set info"
            kinds[kind] += 1
            missing += op[4]
        return kinds, missing

    extracting, extra_missing = count(start, place, lambda t: t in writers)
    placing, place_missing = count(start, place, lambda t: t not in writers)
    after_kinds, after_missing = count(place, end, lambda t: True)
    placing.update(after_kinds)
    while_extracting = sum(n for k, n in placing.items() if k != "seek") - \
        sum(n for k, n in after_kinds.items() if k != "seek")
    for label, kinds, missing, goal in (("extraction", extracting, extra_missing, GOAL_EXTRACTION),
                                        ("placement", placing, place_missing + after_missing, GOAL_PLACEMENT)):
        seeks = kinds.pop("seek", 0)
        total = sum(kinds.values())
        parts = ", ".join("%s %.2f" % (k, kinds[k] / files) for k in KINDS if kinds[k])
        print("   %-11s %5.2f per file (goal <= %.1f): %s; names looked up that did not exist %.2f; seeks %.2f" % (
            label, total / files, goal, parts, missing / files, seeks / files))
    print("   (of the placement's, %.2f per file while the package extracted)" % (while_extracting / files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
