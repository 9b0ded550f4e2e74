#!/bin/sh
# Runs every end-to-end suite (tests/e2e/*/run.sh). Each suite starts and stops
# what it needs; a failing suite fails the run.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
rc=0
for s in "$root"/tests/e2e/*/run.sh; do
  [ -x "$s" ] || continue
  echo "== e2e: $(basename "$(dirname "$s")")"
  "$s" || { echo "FAILED: $s"; rc=1; }
done
exit $rc
