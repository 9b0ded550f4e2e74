#!/bin/sh
# node.dll: start-up and script-to-frame latency with the real browser.
set -u
root=$(cd "$(dirname "$0")/../../.." && pwd)
: "${ZIR_BUILD:=$root/build}"
exe="$ZIR_BUILD/tests/node/node_bench.exe"
[ -f "$exe" ] || { echo "node bench: $exe not built"; exit 1; }
ZIR_BUILD="$ZIR_BUILD" "$root/tests/harness/wine-run.sh" "$exe"
