#!/bin/sh
# Runs every libFuzzer target of the native build for a bounded time, side by
# side. Targets are named fuzz_*; a seed corpus lives in
# tests/fuzz/corpus/<name without fuzz_>/. Any crash, leak or hang fails.
set -u
native=$1; seconds=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
pids=""
names=""
for f in "$native"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  work="$native/fuzz-work/$name"
  mkdir -p "$work/corpus"
  seeds="$root/tests/fuzz/corpus/${name#fuzz_}"
  [ -d "$seeds" ] || seeds=""
  echo "fuzzing $name for ${seconds}s"
  "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$work/" "$work/corpus" $seeds >"$work/log" 2>&1 &
  pids="$pids $!"
  names="$names $name"
done
# A native build without its fuzzers (no clang, ZIR_FUZZ off) must not pass
# as "no findings".
[ -n "$pids" ] || { echo "FAILED: no fuzz targets were built in $native/fuzz"; exit 1; }
rc=0
set -- $names
for p in $pids; do
  name=$1; shift
  if ! wait "$p"; then
    echo "FAILED: $name"
    tail -50 "$native/fuzz-work/$name/log"
    rc=1
  fi
done
[ $rc = 0 ] && echo "fuzzing: no findings"
exit $rc
