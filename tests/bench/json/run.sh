#!/bin/sh
# JSON parse benchmark: our parser (native build, the installer's local-text
# call) against RapidJSON's DOM parse on the same bytes, on a generated file
# manifest and package list of about 20 MB; a 40 MB manifest for linearity;
# then the Windows build under Wine on the 20 MB manifest.
# Prints MB/s (best of five), peak memory, the time ratio ours/RapidJSON
# (goal: at most 2) and the peak-memory ratio ours/RapidJSON (goal: at most
# 1.5; both processes hold the same input bytes); also the cost of reading
# the manifest back by path.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${ZIR_BUILD:-$root/build}
bench=$build/native/tests/json/json_bench
wbench=$build/tests/json/json_bench.exe
[ -x "$bench" ] || { echo "json bench: $bench not built"; exit 1; }
work=$(mktemp -d "$build/json-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

python3 "$here/gen_json.py" manifest 20 "$work/manifest20.json" >/dev/null
python3 "$here/gen_json.py" package 20 "$work/package20.json" >/dev/null
python3 "$here/gen_json.py" manifest 40 "$work/manifest40.json" >/dev/null

echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '%-12s %6s %10s %15s %11s %10s %15s %11s\n' file MB "ours MB/s" "RapidJSON MB/s" "time ratio" "ours peak" "RapidJSON peak" "mem ratio"
for name in manifest20 package20 manifest40; do
  f="$work/$name.json"
  mb=$(awk -v b="$(wc -c <"$f")" 'BEGIN { printf "%.1f", b / 1048576 }')
  set -- $("$bench" ours "$f")
  ours=$2; ourPeak=$3
  set -- $("$bench" rapidjson "$f")
  rapid=$2; rapidPeak=$3
  ratio=$(awk -v o="$ours" -v r="$rapid" 'BEGIN { printf "%.2f", r / o }')
  memRatio=$(awk -v o="$ourPeak" -v r="$rapidPeak" 'BEGIN { printf "%.2f", o / r }')
  printf '%-12s %6s %10s %15s %11s %9sM %14sM %11s\n' "$name" "$mb" "$ours" "$rapid" "$ratio" "$ourPeak" "$rapidPeak" "$memRatio"
  eval "time_$name=$ratio; mem_$name=$memRatio"
  eval "speed_$name=$ours"
done
for name in manifest20 package20; do
  eval "t=\$time_$name; m=\$mem_$name"
  echo "$name: parse time ${t}x RapidJSON's (goal <= 2), peak memory ${m}x RapidJSON's (goal <= 1.5)"
done
# Same speed on twice the bytes means twice the time.
growth=$(awk -v a="$speed_manifest20" -v b="$speed_manifest40" 'BEGIN { printf "%.2f", 2 * a / b }')
echo "linearity: 40 MB manifest takes ${growth}x the time of 20 MB (2.00 is linear)"

# Reading it back as the installer does: each member's fields by path.
set -- $("$bench" read "$work/manifest20.json" 3)
echo "reading manifest20 by path (13 reads per member): $2 us per member"

if [ -f "$wbench" ] && command -v wine >/dev/null 2>&1; then
  # Wine maps Z: to the Linux root.
  set -- $("$root/tests/harness/wine-run.sh" "$wbench" ours "Z:$work/manifest20.json" 3 | tr -d '\r')
  echo "Windows build under Wine, manifest20: $2 MB/s, peak working set ${3}M"
else
  echo "Windows build under Wine: skipped (no $wbench or no wine)"
fi
