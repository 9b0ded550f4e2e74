#!/bin/sh
# Unpacks the C decoder of Debian's 7zip source package and prints the path of
# its C/ folder. The source is cached outside the clone, keyed by the package
# version, so a machine fetches it once; nothing of it is ever committed.
set -eu
cache="${ZIR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zir}"
mkdir -p "$cache"

version=$(apt-cache showsrc 7zip 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n 1)
[ -n "$version" ] || { echo "fetch-7zip: no 7zip source package (deb-src missing?)" >&2; exit 1; }
out="$cache/7zip-$version"
if [ -f "$out/C/7zArcIn.c" ]; then echo "$out/C"; exit 0; fi

exec 9>"$cache/7zip.lock"
flock 9
if [ -f "$out/C/7zArcIn.c" ]; then echo "$out/C"; exit 0; fi
work="$cache/7zip-work"
rm -rf "$work"
mkdir -p "$work"
(
  cd "$work"
  apt-get source --download-only "7zip=$version" >/dev/null 2>&1
  dpkg-source -x --no-check 7zip_*.dsc src >/dev/null 2>&1
) >&2
[ -f "$work/src/C/7zArcIn.c" ] || { echo "fetch-7zip: the source has no C/7zArcIn.c" >&2; exit 1; }
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cp -a "$work/src/C" "$out.tmp/C"
rm -rf "$out" && mv "$out.tmp" "$out"
rm -rf "$work"
echo "$out/C"
