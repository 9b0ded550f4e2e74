#!/bin/sh
# Extraction speed of our 7-zip32.dll under Wine against 7zz natively, on the
# same 1 GiB, 4-volume LZMA2 archive of mixed files (text, random, program
# binaries, many small files; 7-Zip's own 128 MiB blocks, as in packages made
# before zir-publish cut its own), on all cores and on two. Prints the
# throughput ratio ours / 7zz (goal >= 0.8), the peak memories and what our
# decoding threads did. ZIR_BASELINE_DLL names another 7-zip32.dll (an
# earlier build) measured in the same run, for the ratio against it. The data
# and the archive are made once into the build folder and reused.
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
: "${ZIR_BUILD:=$root/build}"
export ZIR_BUILD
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

restart_wineserver() { wineserver -k >/dev/null 2>&1 || true; wineserver -w || true; }

# measure <label> <pin cpus or "all"> <dll or "7zz">: best time of $runs into
# best, the peak memory (MiB) into mem, our library's report into threads.
measure() {
  local label=$1 cpus=$2 what=$3 pin="" n=1 t s m line
  [ "$cpus" = all ] || pin="taskset -c $cpus"
  best=""; mem=0; threads=""
  while [ $n -le $runs ]; do
    rm -rf "$work/out"
    if [ "$what" = 7zz ]; then
      t=$( { /usr/bin/time -f '%e %M' $pin 7zz x -bd -bso0 -bsp0 -y -o"$work/out" "$work/pkg.7z.001" >/dev/null; } 2>&1 | tail -1)
      s=${t% *}; m=$((${t#* } / 1024))
    else
      # The wineserver the session starts inherits the pinning.
      [ -z "$pin" ] || restart_wineserver
      line=$($pin wine "$driver" "$(winpath "$what")" "$(winpath "$work/pkg.7z.001")" "$(winpath "$work/out")\\" | tr -d '\r')
      [ -z "$pin" ] || restart_wineserver
      case "$line" in rc=0*) ;; *) echo "archive bench: $label failed: $line"; exit 1 ;; esac
      s=$(echo "$line" | sed 's/.*seconds=\([0-9.]*\).*/\1/')
      m=$(echo "$line" | sed 's/.*peak_working_set_mb=\([0-9]*\).*/\1/')
      threads=$(echo "$line" | sed -n 's/.*decoding_threads=\([1-9][0-9]*\) blocks_ahead=\([0-9]*\) held_mb=\([0-9]*\).*/\1 threads at most, \2 blocks decoded ahead, \3 MiB held/p')
      if [ $n -eq 1 ] && [ "$what" = "$dll" ]; then
        diff -r -q "$work/data" "$work/out" >/dev/null || { echo "archive bench: our output differs from the data"; exit 1; }
      fi
    fi
    rm -rf "$work/out"
    if [ -z "$best" ] || less "$s" "$best"; then best=$s; fi
    [ "$m" -gt "$mem" ] && mem=$m
    n=$((n + 1))
  done
  printf '  %-28s %7s s  %4s MiB/s  peak %s MiB%s\n' "$label" "$best" "$(calc %.0f "$bytes / $mib / $best")" "$mem" \
    "${threads:+  ($threads)}"
}

echo "archive: $((bytes / mib)) MiB in 4 LZMA2 volumes ($((packed / mib)) MiB), best of $runs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for cpus in all 0,1; do
  [ "$cpus" = all ] && echo " all $(nproc) cores:" || echo " 2 cores (taskset -c $cpus):"
  measure "7zz x (native)" "$cpus" 7zz
  native=$best
  measure "7-zip32.dll (Wine)" "$cpus" "$dll"
  ours=$best
  echo "  throughput ratio ours / 7zz: $(calc %.2f "$native / $ours") (goal >= 0.8)"
  if [ -n "${ZIR_BASELINE_DLL:-}" ]; then
    measure "baseline (Wine)" "$cpus" "$ZIR_BASELINE_DLL"
    echo "  baseline $ZIR_BASELINE_DLL: ratio ours / baseline $(calc %.2f "$best / $ours") (goal >= 1), baseline / 7zz $(calc %.2f "$native / $best")"
  fi
done
