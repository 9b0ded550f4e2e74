#!/bin/sh
# Unpacks the C decoder of Debian's 7zip source package and prints the path of
# its C/ folder. The source is cached outside the clone, keyed by the package
# version, so a machine fetches it once; nothing of it is ever committed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../debian-source.sh"
cache="${ZIR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zir}"
mkdir -p "$cache"

version=$(zir_source_version 7zip)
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
  zir_fetch_source 7zip "$version" src || { echo "fetch-7zip: 7zip $version could not be fetched" >&2; exit 1; }
) >&2
[ -f "$work/src/C/7zArcIn.c" ] || { echo "fetch-7zip: the source has no C/7zArcIn.c" >&2; exit 1; }
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cp -a "$work/src/C" "$out.tmp/C"
rm -rf "$out" && mv "$out.tmp" "$out"
rm -rf "$work"
echo "$out/C"
