#!/bin/bash
# Benchmark of the installer's memory where the line is slow (make bench):
# the unattended install of a generated package (default 1 GiB in 10,000
# files) over a paced 100 Mbit/s line (20 ms per answer), and beside it the
# Wine + TLS floor (a Wine program that only fetches the volumes through the
# installer's own HTTP client, on the same line). For each process:
#  - the peak working set (VmHWM) against the goal (< 48 MiB unattended);
#  - its resident memory over the run (every 0.25 s: resident, anonymous,
#    threads), printed as a few points of the run;
#  - where the memory lay at the largest resident size seen (zir_bench_memmap
#    + breakdown.py: images, heaps, thread stacks, other private allocations,
#    Wine's Unix side), the installer's against the floor's, owner by owner.
# ZIR_BENCH_MB and ZIR_BENCH_FILES scale the package; ZIR_BENCH_BASELINE_EXE
# names a second installer (e.g. main's binary copied aside) measured the
# same way in the same run.
set -u
. "$(dirname "$0")/../bench-lib.sh" memory "$@"
ZIR_EXE="$ZIR_BUILD/ZIRadazev.exe"
memmap="$ZIR_BUILD/tests/bench/zir_bench_memmap.exe"
fetcher="$ZIR_BUILD/tests/engine/engine_download_bench.exe"
. "$here/../package-lib.sh"
megabytes=${ZIR_BENCH_MB:-1024}
files=${ZIR_BENCH_FILES:-10000}
baseline_exe=${ZIR_BENCH_BASELINE_EXE:-}
kRunWaitS=1800
kMbit=100
kDelayMs=20
kGoalPeakMiB=48
# The map is taken again once the resident size grew this much (KiB) beyond
# the last map's, at most every kSnapshotGapS seconds: a map costs a Wine
# process start.
kSnapshotGrowthKiB=1024
kSnapshotGapS=2
kSampleS=0.25

zir_bench_need "$memmap" "$fetcher"
[ -z "$baseline_exe" ] || [ -e "$baseline_exe" ] || { echo "bench memory: $baseline_exe is missing"; exit 1; }
watch_pid=""
floor_pid=""
finish() {
  [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null
  [ -n "$floor_pid" ] && kill "$floor_pid" 2>/dev/null
  zir_stop_all
  rm -rf "$ZIR_WORK/source" "$ZIR_WORK/www" "$ZIR_WORK/sandbox"
}
trap finish EXIT
winpath() { winepath -w "$1" 2>/dev/null; }

# watch <wine pid> <Linux process pattern> <Windows process name> <name>:
# until the process ends, its samples into $ZIR_WORK/<name>.samples
# ("seconds resident anon threads hwm", KiB), the breakdown of the map taken
# at the largest resident size into $ZIR_WORK/<name>.json (every map taken:
# <name>.at-<seconds>s.json) and the threads by name then into <name>.threads.
watch() {
  local wine_pid=$1 pattern=$2 process=$3 name=$4 start=$SECONDS p line rss anon threads hwm
  local mapped=0 last_map=-100 t0
  t0=$(date +%s.%N)
  : >"$ZIR_WORK/$name.samples"
  while kill -0 "$wine_pid" 2>/dev/null; do
    p=""
    for p in $(pgrep -f "$pattern" 2>/dev/null) ""; do
      # Only this bench's own (another bench may be running on the machine).
      [ -n "$p" ] && tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && break
    done
    if [ -n "$p" ] && line=$(awk '/^VmRSS/ { r = $2 } /^RssAnon/ { a = $2 } /^Threads/ { t = $2 } /^VmHWM/ { h = $2 }
        END { if (r) print r, a, t, h; else exit 1 }' "/proc/$p/status" 2>/dev/null); then
      read -r rss anon threads hwm <<<"$line"
      echo "$(python3 -c "import time; print('%.2f' % (time.time() - $t0))") $line" >>"$ZIR_WORK/$name.samples"
      if [ "$rss" -gt $((mapped + kSnapshotGrowthKiB)) ] && [ $((SECONDS - last_map)) -ge $kSnapshotGapS ]; then
        if wine "$memmap" "$process" >"$ZIR_WORK/$name.memmap.new" 2>/dev/null &&
          python3 "$here/breakdown.py" "$ZIR_WORK/$name.memmap.new" "$p" --json "$ZIR_WORK/$name.json.new" \
            >"$ZIR_WORK/$name.breakdown.new" 2>/dev/null; then
          mv "$ZIR_WORK/$name.breakdown.new" "$ZIR_WORK/$name.breakdown"
          cp "$ZIR_WORK/$name.json.new" "$ZIR_WORK/$name.at-$((SECONDS - start))s.json"
          mv "$ZIR_WORK/$name.json.new" "$ZIR_WORK/$name.json"
          cat /proc/"$p"/task/*/comm 2>/dev/null | sort | uniq -c | awk '{ printf "%s%s x%d", s, $2, $1; s = ", " }' \
            >"$ZIR_WORK/$name.threads"
          mapped=$rss
        fi
        last_map=$SECONDS
      fi
    fi
    sleep "$kSampleS"
  done
}

# timeline <name>: the peak, the most threads, and the resident size at ten
# points of the run.
timeline() {
  python3 - "$ZIR_WORK/$1.samples" <<'PY'
import sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if len(l.split()) == 5]
if not rows:
    print("   no samples"); sys.exit()
peak = max(r[4] for r in rows)
print("   peak working set %.1f MiB; threads at most %d; resident at most %.1f MiB (anonymous %.1f)" % (
    peak / 1024, max(r[3] for r in rows), max(r[1] for r in rows) / 1024, max(r[2] for r in rows) / 1024))
step = max(1, len(rows) // 10)
print("   over the run (s: resident MiB / threads): " + ", ".join(
    "%.0f: %.1f/%d" % (r[0], r[1] / 1024, r[3]) for r in rows[::step]))
PY
}

echo "generating ${megabytes} MiB in $files files"
rm -rf "$ZIR_WORK"
mkdir -p "$ZIR_WORK"
make_package "$ZIR_WORK/source" "$ZIR_WORK/www" "$megabytes" "$files" || exit 1
rm -rf "$ZIR_WORK/source"
"$ZIR_ROOT/tests/tls/make-ca.sh" "$ZIR_WORK/tls" >/dev/null || exit 1
zir_make_prefix
zir_trust_ca "$ZIR_WORK/tls/ca.pem" || exit 1
zir_start_test_server "$ZIR_WORK/www" "$ZIR_WORK/tls" --link-rate $((kMbit * 1000 * 1000 / 8)) \
  --delay "$(python3 -c "print($kDelayMs / 1000)")" || exit 1
url="https://localhost:$test_port/"

# install <name> <exe>: the unattended install into an empty D:\tavrin, watched.
install() {
  local name=$1
  rm -rf "$ZIR_D/tavrin"
  ZIR_EXE=$2 zir_new_installer "mem-$name" "$url" 'num=3\r\n'
  (cd "$app_dir" && exec wine "$app_win" /S /drive=D) >/dev/null 2>&1 &
  app_pid=$!
  watch "$app_pid" "mem-$name\\\\ZIRadazev.exe" ZIRadazev.exe "$name" &
  watch_pid=$!
  zir_wait_exit "$kRunWaitS"
  wait "$watch_pid" 2>/dev/null
  watch_pid=""
  [ "$app_rc" = 0 ] || { echo "bench memory: the $name install ended with code $app_rc"; return 1; }
}

# tls_floor: the fetcher over the same line, watched as "floor".
tls_floor() {
  local own="$ZIR_E/tls-floor"
  rm -rf "$own" && mkdir -p "$own"
  wine "$fetcher" "$url" r "$(winpath "$own")" 1 >/dev/null 2>&1 &
  floor_pid=$!
  watch "$floor_pid" 'engine_download_bench.exe' engine_download_bench.exe floor
  wait "$floor_pid" 2>/dev/null
  floor_pid=""
  rm -rf "$own"
}

echo "the Wine + TLS floor over a ${kMbit} Mbit/s line"
tls_floor
echo "installing unattended over the ${kMbit} Mbit/s line"
install current "$ZIR_EXE" || exit 1
if [ -n "$baseline_exe" ]; then
  echo "installing unattended with the baseline $baseline_exe"
  install baseline "$baseline_exe" || exit 1
fi

echo
echo "memory benchmark (${megabytes} MiB, $files files, ${kMbit} Mbit/s, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg))"
for name in current baseline floor; do
  [ -e "$ZIR_WORK/$name.samples" ] || continue
  case $name in
    current) echo "  the installer, unattended (goal: peak < $kGoalPeakMiB MiB)" ;;
    baseline) echo "  the baseline installer ($baseline_exe)" ;;
    floor) echo "  the Wine + TLS floor (the volumes fetched through the installer's HTTP client)" ;;
  esac
  timeline "$name"
  if [ -e "$ZIR_WORK/$name.json" ]; then
    echo "   at the largest resident size mapped:"
    if [ "$name" != floor ] && [ -e "$ZIR_WORK/floor.json" ]; then
      python3 "$here/breakdown.py" --replay "$ZIR_WORK/$name.json" --against "$ZIR_WORK/floor.json" --label "the TLS floor"
    else
      python3 "$here/breakdown.py" --replay "$ZIR_WORK/$name.json"
    fi
    echo "   its threads then (by name): $(cat "$ZIR_WORK/$name.threads" 2>/dev/null)"
  fi
done
