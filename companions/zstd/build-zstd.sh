#!/bin/sh
# Builds the decompressor half of libzstd (i686, static) from Debian's libzstd
# source package and prints the folder holding include/ and lib/. The
# installer only applies patches, so the compressor, the dictionary builder
# and the legacy formats stay out. The result is cached outside the clone,
# keyed by the source version and the build options.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cache="${ZIR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zir}"
mkdir -p "$cache"

CC=i686-w64-mingw32-gcc-posix
AR=i686-w64-mingw32-ar
# No assembly (the amd64 Huffman loop does not apply to i686), no legacy
# frames, no threads: one frame is decoded on the caller's thread.
CFLAGS="-O2 -DNDEBUG -DZSTD_DISABLE_ASM -DZSTD_LEGACY_SUPPORT=0 -DZSTD_MULTITHREAD=0 \
 -DZSTDLIB_VISIBILITY= -DZSTDLIB_STATIC_API="

# The version is chosen once, here (the newest the sources list offers), and
# exactly that one is fetched: the cache key and the build never disagree.
. "$root/companions/debian-source.sh"
version=$(zir_source_version libzstd)
[ -n "$version" ] || { echo "build-zstd: no libzstd source package (deb-src missing?)" >&2; exit 1; }
key=$(printf '%s\n%s\n%s\n' "$version" "$CC" "$CFLAGS" | cat - "$here/build-zstd.sh" | sha256sum | cut -c1-16)
out="$cache/zstd-$version-$key"
if [ -f "$out/lib/libzstd_decompress.a" ]; then echo "$out"; exit 0; fi

exec 9>"$cache/zstd.lock"
flock 9
if [ -f "$out/lib/libzstd_decompress.a" ]; then echo "$out"; exit 0; fi
work="$cache/zstd-work-$key"
rm -rf "$work"
mkdir -p "$work"
(
  cd "$work"
  zir_fetch_source libzstd "$version" src || { echo "build-zstd: libzstd $version could not be fetched" >&2; exit 1; }
  mkdir obj
  for c in src/lib/common/*.c src/lib/decompress/*.c; do
    # shellcheck disable=SC2086
    $CC $CFLAGS -c "$c" -o "obj/$(basename "$c" .c).o"
  done
  $AR rcs libzstd_decompress.a obj/*.o
) >&2
[ -f "$work/libzstd_decompress.a" ] || { echo "build-zstd: no libzstd_decompress.a was produced" >&2; exit 1; }
rm -rf "$out.tmp"
mkdir -p "$out.tmp/lib" "$out.tmp/include"
cp "$work/libzstd_decompress.a" "$out.tmp/lib/"
cp "$work/src/lib/zstd.h" "$work/src/lib/zstd_errors.h" "$out.tmp/include/"
cp "$work/src/LICENSE" "$out.tmp/LICENSE" 2>/dev/null || true
rm -rf "$out" && mv "$out.tmp" "$out"
rm -rf "$work"
echo "$out"
