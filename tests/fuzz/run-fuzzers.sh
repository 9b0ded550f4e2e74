#!/bin/sh
# Runs every libFuzzer target of the native build for a bounded time each.
# Targets are named fuzz_* ; a seed corpus lives in tests/fuzz/corpus/<name>/.
set -eu
native=$1; seconds=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
found=0
for f in "$native"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  found=1
  name=$(basename "$f")
  work="$native/fuzz-work/$name"
  mkdir -p "$work"
  seeds="$root/tests/fuzz/corpus/${name#fuzz_}"
  [ -d "$seeds" ] || seeds=""
  echo "fuzzing $name for ${seconds}s"
  "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$work/" "$work" $seeds >"$work/log" 2>&1 || { tail -50 "$work/log"; exit 1; }
done
[ $found = 1 ] || echo "no fuzz targets built"
