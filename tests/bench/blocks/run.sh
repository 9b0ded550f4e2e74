#!/bin/bash
# What the package's independent LZMA2 blocks cost in size (make bench): a
# corpus of Windows programs and libraries (this machine's Wine DLLs, the
# kind of files a platform release holds) and their text documents,
# published by zir-publish at its default level, against the same staged
# tree packed by 7-Zip at that level with its own choice of blocks (several
# processors: 4 x the dictionary; on one processor a single unbroken stream,
# printed beside it). Prints the size lost (goal < 3%) and the blocks a
# 1 GiB release holds (goal >= 8).
set -u
here=$(cd "$(dirname "$0")" && pwd)
ZIR_ROOT=$(cd "$here/../../.." && pwd)
: "${ZIR_BUILD:=$ZIR_ROOT/build}"
publish="${ZIR_PUBLISH:-$ZIR_BUILD/native/tools/zir-publish/zir-publish}"
. "$ZIR_ROOT/tools/demo/signing-lib.sh"
work="$ZIR_BUILD/bench-blocks"
corpus_mib=${ZIR_BENCH_BLOCKS_MIB:-512}
# zir-publish's block (kPackageBlocks in tools/zir-publish/package_builder.cpp).
kBlockMiB=96
kGoalLossPercent=3
kGoalBlocksPerGiB=8
mib=1048576

[ -x "$publish" ] || { echo "bench blocks: $publish is missing (make all)"; exit 1; }
command -v 7zz >/dev/null || { echo "bench blocks: 7zz is missing"; exit 1; }
trap 'rm -rf "$work"' EXIT
rm -rf "$work"
mkdir -p "$work/source/bin" "$work/source/doc" "$work/staged"
# The largest DLLs first, up to the corpus size.
total=0
for f in $(ls -S /usr/lib/i386-linux-gnu/wine/i386-windows/ 2>/dev/null); do
  [ "$total" -ge $((corpus_mib * mib)) ] && break
  cp "/usr/lib/i386-linux-gnu/wine/i386-windows/$f" "$work/source/bin/" || continue
  total=$((total + $(stat -c %s "$work/source/bin/$f")))
done
[ "$total" -gt 0 ] || { echo "bench blocks: no Wine DLLs to pack (wine32 missing?)"; exit 1; }
cp -r /usr/share/doc/wine* "$work/source/doc/" 2>/dev/null

# shellcheck disable=SC2046
"$publish" build $(zir_sign_option) --source "$work/source" --out "$work/www" --time 1766000000001 --volume-size 1g >/dev/null ||
  { echo "bench blocks: zir-publish failed"; exit 1; }
ours=$(cat "$work/www/r/"1766000000001_setup.7z.* | wc -c)
# The staged tree exactly as zir-publish packed it (stored names, manifest).
7zz x -bd -bso0 -bsp0 -y -o"$work/staged" "$work/www/r/1766000000001_setup.7z.001" || { echo "bench blocks: 7zz x failed"; exit 1; }
(cd "$work/staged" && 7zz a -t7z -bd -bso0 -bsp0 -y -mx=5 -mmt=on "$work/default.7z" . >/dev/null) || exit 1
(cd "$work/staged" && 7zz a -t7z -bd -bso0 -bsp0 -y -mx=5 -mmt=1 "$work/one-thread.7z" . >/dev/null) || exit 1
default=$(stat -c %s "$work/default.7z")
single=$(stat -c %s "$work/one-thread.7z")
unpacked=$(du -sb "$work/staged" | cut -f1)
loss() { python3 -c "import sys; a,b=int(sys.argv[1]),int(sys.argv[2]); print('%+.2f%%' % ((a/b-1)*100))" "$1" "$2"; }

echo "package blocks benchmark ($((unpacked / mib)) MiB of Windows programs, libraries and documents, level 5, $(nproc) cores)"
printf '  zir-publish (blocks of %s MiB)  %s bytes  vs 7-Zip default (several processors) %s  %s  (goal < +%s%%)\n' \
  "$kBlockMiB" "$ours" "$default" "$(loss "$ours" "$default")" "$kGoalLossPercent"
printf '                                   vs 7-Zip on one processor (one stream) %s  %s\n' "$single" "$(loss "$ours" "$single")"
printf '  independent blocks in a 1 GiB release: %s (goal >= %s); 7-Zip default at level 5: 8, or 1 on one processor\n' \
  "$(((1024 + kBlockMiB - 1) / kBlockMiB))" "$kGoalBlocksPerGiB"
