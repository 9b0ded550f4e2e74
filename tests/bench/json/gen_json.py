#!/usr/bin/env python3
"""Writes a file manifest ("md5.update" shape) or a package list ("setup.update"
shape) of about the given size in MB, for the JSON parser benchmark.

usage: gen_json.py manifest|package MB OUT
"""
import hashlib
import sys


def manifest_member(i):
    md5 = hashlib.md5(str(i).encode()).hexdigest()
    folder = "bin\\\\module%03d\\\\" % (i % 500)
    name = "file%06d" % i
    zip_folder = "web\\\\pack%02d\\\\" % (i % 50) if i % 37 == 0 else ""
    return ('"%s":{"md5":"%s","path":"%s%s.dll","ex":".dll","type":"f","size":%d,'
            '"web":%s,"one":false,"update":true,"download":false,"hide":false,'
            '"zip":"%s","kill":"%s"}') % (
        name, md5, folder, name, 1000 + i * 37 % 900000,
        "true" if i % 5 == 0 else "false", zip_folder, name + ".exe" if i % 11 == 0 else "")


def package_member(i):
    md5 = hashlib.md5(str(i).encode()).hexdigest().upper()
    return '"%03d":{"md5":"%s","size":%d}' % (i + 1, md5, 104857600 - i % 1000)


def main():
    kind, megabytes, out = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    target = int(megabytes * 1024 * 1024)
    member = manifest_member if kind == "manifest" else package_member
    parts, size, i = [], 0, 0
    while size < target:
        text = member(i)
        parts.append(text)
        size += len(text) + 2
        i += 1
    body = ",\r\n".join(parts)
    if kind == "manifest":
        text = "{" + body + "}"
    else:
        text = '{"time":"20241221093000","7z":{' + body + '}}'
    with open(out, "w", encoding="ascii") as f:
        f.write(text)
    print(i)


if __name__ == "__main__":
    main()
