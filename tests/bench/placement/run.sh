#!/bin/sh
# Benchmark of the install pass (make bench), timed inside Wine:
#  - placing a package of $ZIR_BENCH_FILES (default 2000) files of
#    $ZIR_BENCH_KB KiB (default 16) into an empty installation, one entry
#    after the other as the installer used to (no folder remembered), and with 1, 2
#    and 4 workers (folders made once per run); best of $ZIR_BENCH_RUNS (5);
#  - a run with nothing to change: its decisions hashing every installed
#    file, and from the placement index;
#  - the file-system calls per installed file (Wine's relay trace of the
#    program's own calls, on a 400-file package) for the old way and ours.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
: "${ZIR_BUILD:=$root/build}"
export ZIR_BUILD
bench="$ZIR_BUILD/tests/engine/engine_placement_pool_bench.exe"
[ -f "$bench" ] || { echo "placement bench: $bench not built"; exit 1; }
files=${ZIR_BENCH_FILES:-2000}
kb=${ZIR_BENCH_KB:-16}
runs=${ZIR_BENCH_RUNS:-5}
work="$ZIR_BUILD/bench-placement.$$"
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/times" "$work/ops"
run() { "$root/tests/harness/wine-run.sh" "$bench" "$(winepath -w "$1" 2>/dev/null)" "$2" "$3" $4; }

args=""
for i in $(seq "$runs"); do args="$args 1s 1 2 4"; done
out=$(run "$work/times" "$files" "$kb" "$args")
best() { echo "$out" | awk -v j="$1" '$1 == j { print $2 }' | sort -g | head -n 1; }
echo "placement of $files files x $kb KiB, best of $runs, $(nproc) cores:"
echo "  old way (serial, every folder looked up): $(best 1s)s"
for j in 1 2 4; do echo "  $j worker(s), folders made once: $(best $j)s"; done
hashed=$(echo "$out" | awk '$1 == "nochange-hashed" { print $2 }')
indexed=$(echo "$out" | awk '$1 == "nochange-index" { print $2 }')
bare=$(echo "$out" | awk '$1 == "nochange-bare" { print $2 }')
echo "no-change decisions: every file hashed ${hashed}s; from the placement index ${indexed}s; existence checks alone ${bare}s"

for way in 1s 1; do
  rm -rf "$work/ops/"*
  WINEDEBUG=+relay,-snoop run "$work/ops" 400 1 "$way" >/dev/null 2>"$work/relay.log" || true
  total=$("$here/count-ops.sh" "$work/relay.log" | awk '{ n += $1 } END { print n + 0 }')
  detail=$("$here/count-ops.sh" "$work/relay.log" | awk '{ printf "%s %.2f, ", $2, $1 / 400 }')
  label=$([ "$way" = 1s ] && echo "old way" || echo "ours")
  awk -v t="$total" -v l="$label" -v d="$detail" 'BEGIN { printf "file-system calls per installed file (%s): %.2f (%s)\n", l, t / 400, d }'
  rm -f "$work/relay.log"
done
