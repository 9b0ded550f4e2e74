#!/bin/sh
# Makes the archives the extraction tests read, with Debian's 7zz, into the
# build folder: a source tree with what an installer package holds (nested
# folders, Chinese names, empty files and folders, an executable, random and
# text data), the same tree packed with each method, two volume sets, a 24 MiB
# archive that takes the threaded LZMA2 path, damaged copies, and names
# Windows would not write as given.
# usage: make-fixtures.sh <output folder> <a PE file for the BCJ filters>
set -eu
out=$1; pe=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cd "$out.tmp"

tree=src-tree
mkdir -p "$tree/a/b/c" "$tree/空目录" "$tree/中文目录/子目录" "$tree/empty-folder"
cp "$pe" "$tree/tool.exe"
head -c 1500000 /dev/urandom > "$tree/a/random.bin"
seq 1 60000 > "$tree/a/b/numbers.txt"
printf 'deep\n' > "$tree/a/b/c/deep.txt"
: > "$tree/empty.txt"
: > "$tree/a/b/c/also-empty.dat"
printf '网吧管理平台\n' > "$tree/中文目录/说明.txt"
# Outside GBK: only the wide file API can write this name.
printf 'hangul\n' > "$tree/中文目录/한글 ü.txt"
seq 1 2000 | sed 's/^/行 /' > "$tree/中文目录/子目录/数据 文件.txt"

z() { 7zz a -bd -bso0 -bsp0 "$@"; }
(cd "$tree" && z ../solid-lzma2.7z -m0=lzma2 -ms=on -- *)
(cd "$tree" && z ../lzma-bcj.7z -m0=lzma -mf=BCJ -ms=on -- *)
(cd "$tree" && z ../bcj2.7z -m0=lzma2 -mf=BCJ2 -- *)
(cd "$tree" && z ../ppmd.7z -m0=ppmd -- *)
(cd "$tree" && z ../delta.7z -m0=lzma2 -mf=Delta:4 -- *)
(cd "$tree" && z ../arm64.7z -m0=lzma2 -mf=ARM64 -- *)
(cd "$tree" && z ../non-solid.7z -m0=lzma2 -ms=off -- *)
(cd "$tree" && z ../volumes.7z -m0=lzma2 -mx1 -v400k -- *)
# Many small files in one solid block over a dozen volumes: files complete
# all along the set, so an extraction fed volume by volume shows whether it
# writes before the last one arrives.
stream=src-stream
mkdir -p "$stream"
for n in $(seq -w 1 40); do head -c 30000 /dev/urandom > "$stream/part$n.bin"; done
(cd "$stream" && z ../stream.7z -m0=lzma2 -mx1 -ms=on -v100k -- *)
cp solid-lzma2.7z "中文包.7z"

# Threaded decoding needs a large folder made of independent LZMA2 blocks:
# a 1 MiB dictionary gives 4 MiB blocks.
big=src-big
mkdir -p "$big"
seq 1 2500000 > "$big/numbers.txt"
head -c 6000000 /dev/urandom > "$big/random.bin"
(cd "$big" && z ../big.7z -m0=lzma2:d=1m -mmt=4 -- *)
# The same blocks behind the x86 filter: the filter runs in order over what
# the blocks give.
(cd "$big" && z ../big-bcj.7z -m0=BCJ -m1=lzma2:d=1m:c=2m -mmt=4 -- *)
# One thread compresses one unbroken block: the threaded decoder must notice
# and finish on a single thread.
(cd "$big" && z ../big-one-block.7z -m0=lzma2:d=256k -mx1 -mmt=1 -- *)

# Damage. A stored archive with one byte of the second file flipped: the
# first file is whole, the second fails its CRC.
crc=src-crc
mkdir -p "$crc"
seq 1 1000 > "$crc/first.txt"
seq 1 3000 > "$crc/second.txt"
(cd "$crc" && z ../crc-flip.7z -m0=copy -- first.txt second.txt)
size_first=$(stat -c %s "$crc/first.txt")
printf 'X' | dd of=crc-flip.7z bs=1 seek=$((32 + size_first + 100)) conv=notrunc 2>/dev/null

mkdir -p truncated missing
n=$(ls volumes.7z.* | wc -l)
last=$(printf '%03d' "$n")
for f in volumes.7z.*; do cp "$f" truncated/; done
keep=$(( $(stat -c %s "volumes.7z.$last") / 2 ))
head -c "$keep" "volumes.7z.$last" > "truncated/volumes.7z.$last"
for f in volumes.7z.*; do [ "$f" = volumes.7z.002 ] || cp "$f" missing/; done

python3 "$here/make_hostile.py" hostile

# Names Windows opens a device for in any folder, or writes as another name
# (trailing dots and spaces), among their harmless look-alikes, in one solid
# block: those entries are refused, the look-alikes (src-devices-kept) written.
dev=src-devices
kept=src-devices-kept
mkdir -p "$dev/aux" "$dev/auxiliary" "$kept/auxiliary"
for n in com1.txt CON Nul.tar.gz "lpt9 .log" "prn.." "com¹.txt" "trail." "space "; do
  printf '%s\n' "$n" > "$dev/$n"
done
for n in good.txt com10.txt console.txt lpt.txt; do printf '%s\n' "$n" > "$dev/$n"; cp "$dev/$n" "$kept/"; done
printf 'x\n' > "$dev/aux/x.txt"
printf 'y\n' > "$dev/auxiliary/y.txt"
cp "$dev/auxiliary/y.txt" "$kept/auxiliary/"
(cd "$dev" && z ../devices.7z -m0=lzma2 -ms=on -- *)

cd ..
rm -rf "$out"
mv "$out.tmp" "$out"
