#!/bin/sh
# make-delaylib.sh <mingw gcc> <dll base name> <output .a>: a delay-loading
# import library of a system DLL, with every export of MinGW's own import
# library for it (names as "Name@bytes"; --kill-at imports them undecorated).
set -eu
cc=$1; name=$2; out=$3
prefix=${cc%-gcc*}
implib=$("$cc" -print-file-name="lib$name.a")
[ -f "$implib" ] || { echo "make-delaylib: no import library lib$name.a" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
def="$out.def"
{
  echo "LIBRARY $name.dll"
  echo "EXPORTS"
  "$prefix-nm" -g --defined-only "$implib" 2>/dev/null | awk '$3 ~ /^__imp__/ { print substr($3, 8) }' | sort -u
} >"$def"
[ "$(wc -l <"$def")" -gt 2 ] || { echo "make-delaylib: lib$name.a lists no exports" >&2; exit 1; }
"$prefix-dlltool" --kill-at --input-def "$def" --dllname "$name.dll" --output-delaylib "$out.tmp"
mv "$out.tmp" "$out"
