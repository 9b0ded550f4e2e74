#!/bin/sh
# Runs every benchmark (tests/bench/*/run.sh); each prints its ratios.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
for s in "$root"/tests/bench/*/run.sh; do
  [ -x "$s" ] || continue
  echo "== bench: $(basename "$(dirname "$s")")"
  "$s" || echo "bench $(basename "$(dirname "$s")") failed"
done
