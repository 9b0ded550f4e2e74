#!/bin/sh
# Extraction speed of our 7-zip32.dll under Wine against 7zz natively, on the
# same 1 GiB, 4-volume LZMA2 archive of mixed files (text, random, program
# binaries, many small files). Prints the throughput ratio ours / 7zz (goal
# >= 0.8) and both peak memories. The data and the archive are made once into
# the build folder and reused.
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
. "$root/tests/harness/env.sh"
build=$ZIR_BUILD
dll=$build/companions/7-zip32/7-zip32.dll
driver=$build/tests/archive/archive_bench_extract.exe
[ -f "$dll" ] && [ -f "$driver" ] || { echo "archive bench: build $build first (7-zip32.dll, archive_bench_extract.exe)"; exit 1; }
work=$build/bench-archive
runs=2
mib=1048576

winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }

make_archive() {
  rm -rf "$work" && mkdir -p "$work/data/text" "$work/data/random" "$work/data/binary" "$work/data/small"
  d=$work/data
  i=0
  while [ $i -lt 16 ]; do
    seq $((i * 3000000)) $((i * 3000000 + 2900000)) | head -c $((16 * mib)) > "$d/text/numbers-$i.txt"
    i=$((i + 1))
  done
  i=0
  while [ $i -lt 8 ]; do head -c $((32 * mib)) /dev/urandom > "$d/random/noise-$i.bin"; i=$((i + 1)); done
  # Real machine code: this system's programs and libraries, end to end.
  find /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size +64k 2>/dev/null | sort | xargs cat 2>/dev/null \
    | head -c $((256 * mib)) | (cd "$d/binary" && split -b $((16 * mib)) -d -a 2 - part-)
  base64 /dev/urandom | head -c $((256 * mib)) | (cd "$d/small" && split -b $((512 * 1024)) -d -a 3 - note-)
  (cd "$d" && 7zz a -bd -bso0 -bsp0 -m0=lzma2 -mx5 -mmt=on "$work/pkg.7z" -- *)
  (cd "$work" && split -n 4 -d -a 3 --numeric-suffixes=1 pkg.7z pkg.7z. && rm pkg.7z)
  touch "$work/ready"
}

[ -f "$work/ready" ] || { echo "making the 1 GiB archive (once)..."; make_archive; }
bytes=$(du -sb "$work/data" | cut -f1)
packed=$(cat "$work"/pkg.7z.0* | wc -c)

best_native=""; best_ours=""; native_mem=0; ours_mem=0
n=1
while [ $n -le $runs ]; do
  rm -rf "$work/out-native"
  t=$( { /usr/bin/time -f '%e %M' 7zz x -bd -bso0 -bsp0 -y -o"$work/out-native" "$work/pkg.7z.001" >/dev/null; } 2>&1 | tail -1)
  s=${t% *}; m=${t#* }
  if [ -z "$best_native" ] || less "$s" "$best_native"; then best_native=$s; fi
  if [ "$m" -gt "$native_mem" ]; then native_mem=$m; fi
  rm -rf "$work/out-native"

  rm -rf "$work/out-ours"
  line=$(wine "$driver" "$(winpath "$dll")" "$(winpath "$work/pkg.7z.001")" "$(winpath "$work/out-ours")\\" | tr -d '\r')
  case "$line" in rc=0*) ;; *) echo "archive bench: our extraction failed: $line"; exit 1 ;; esac
  s=$(echo "$line" | sed 's/.*seconds=\([0-9.]*\).*/\1/')
  m=$(echo "$line" | sed 's/.*peak_working_set_mb=\([0-9.]*\).*/\1/')
  threads=$(echo "$line" | sed -n 's/.*decoding_threads=\([0-9]*\).*/\1/p')
  if [ -z "$best_ours" ] || less "$s" "$best_ours"; then best_ours=$s; fi
  ours_mem=$m
  if [ $n -eq 1 ]; then
    diff -r -q "$work/data" "$work/out-ours" >/dev/null || { echo "archive bench: our output differs from the data"; exit 1; }
  fi
  rm -rf "$work/out-ours"
  n=$((n + 1))
done

echo "archive: $((bytes / mib)) MiB in 4 LZMA2 volumes ($((packed / mib)) MiB), best of $runs"
echo "  7zz x (native):         ${best_native} s  $(calc %.0f "$bytes / $mib / $best_native") MiB/s  peak RSS $((native_mem / 1024)) MiB"
echo "  7-zip32.dll (Wine):     ${best_ours} s  $(calc %.0f "$bytes / $mib / $best_ours") MiB/s  peak working set ${ours_mem} MiB, ${threads:-?} decoding threads at most"
echo "  throughput ratio ours / 7zz: $(calc %.2f "$best_native / $best_ours") (goal >= 0.8)"
