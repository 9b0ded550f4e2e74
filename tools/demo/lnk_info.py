#!/usr/bin/env python3
"""Prints what a Windows shortcut (.lnk) holds, one "key=value" per line:
target, arguments, workdir, icon (with its index). Reads the shell link
format's header, LinkInfo (local base path, in the ANSI code page: GBK) and
string data; used by the demo's summary and the install e2e checks.

Usage: lnk_info.py FILE.lnk
"""
import struct
import sys

HAS_ID_LIST, HAS_LINK_INFO, HAS_NAME, HAS_RELATIVE_PATH = 0x1, 0x2, 0x4, 0x8
HAS_WORKING_DIR, HAS_ARGUMENTS, HAS_ICON_LOCATION, IS_UNICODE = 0x10, 0x20, 0x40, 0x80


def c_string(data, offset, wide):
    if wide:
        end = offset
        while end + 1 < len(data) and data[end:end + 2] != b"\0\0":
            end += 2
        return data[offset:end].decode("utf-16-le", "replace")
    end = data.index(b"\0", offset)
    return data[offset:end].decode("gbk", "replace")


def parse(data):
    if len(data) < 76 or struct.unpack_from("<I", data, 0)[0] != 0x4C:
        raise ValueError("not a shell link")
    flags = struct.unpack_from("<I", data, 20)[0]
    icon_index = struct.unpack_from("<i", data, 56)[0]
    pos = 76
    info = {"target": "", "arguments": "", "workdir": "", "icon": "", "iconindex": str(icon_index)}
    if flags & HAS_ID_LIST:
        pos += 2 + struct.unpack_from("<H", data, pos)[0]
    if flags & HAS_LINK_INFO:
        size, header, li_flags, _vol, base, _net, suffix = struct.unpack_from("<7I", data, pos)
        if li_flags & 1:
            if header >= 0x24:
                base_w, suffix_w = struct.unpack_from("<2I", data, pos + 28)
                info["target"] = c_string(data, pos + base_w, True) + c_string(data, pos + suffix_w, True)
            else:
                info["target"] = c_string(data, pos + base, False) + c_string(data, pos + suffix, False)
        pos += size
    wide = bool(flags & IS_UNICODE)
    for flag, key in ((HAS_NAME, "name"), (HAS_RELATIVE_PATH, "relative"), (HAS_WORKING_DIR, "workdir"),
                      (HAS_ARGUMENTS, "arguments"), (HAS_ICON_LOCATION, "icon")):
        if flags & flag:
            count = struct.unpack_from("<H", data, pos)[0]
            pos += 2
            raw = data[pos:pos + count * (2 if wide else 1)]
            pos += len(raw)
            info[key] = raw.decode("utf-16-le" if wide else "gbk", "replace").rstrip("\0")
    return info


def main():
    with open(sys.argv[1], "rb") as f:
        info = parse(f.read())
    for key in ("target", "arguments", "workdir", "icon", "iconindex"):
        print("%s=%s" % (key, info.get(key, "")))


if __name__ == "__main__":
    main()
