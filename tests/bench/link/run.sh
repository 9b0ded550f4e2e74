#!/bin/bash
# Benchmark of an installation over a café's line (make bench), one run per
# line, printed as ratios. The test server sends the bodies of all its
# answers through one paced line (a token bucket shared by every connection)
# and holds each answer $ZIR_LINK_DELAY_MS (20) ms before it starts; the
# installer installs a generated package (default 1 GiB in 10,000 files)
# unattended (/S) into an empty installation:
#  1. at 100 Mbit/s: install time / link time                (goal <= 1.15);
#  2. at 1 Gbit/s:   install time / max(link time, Wine floor) (goal <= 1.5);
#     the link time is what the line needs for every byte the install
#     fetched, plus one answer's delay for the list and one for the first
#     volume; the Wine floor is tests/bench/floor's (write the volumes, read
#     them, write every installed file, once each), run right before;
#     each phase's share of the install comes from the install log;
#  3. at 100 Mbit/s with each connection shaped to 25 Mbit/s (what one TCP
#     stream gets over a lossy or cross-network route, or through a café
#     router that shapes per connection): install time / link time
#                                                              (goal <= 1.3);
#  4. over a lossy line (lossy-line.sh: vde_switch + wirefilter between two
#     network namespaces of the bench's own, 1% loss and 25 ms +- 5 ms each
#     way at 100 Mbit/s): install time / link time              (goal <= 1.5);
#  5. the installer's peak working set in each run, and in one more over
#     loopback unpaced with the whole Wine session on 2 cores (taskset)
#     (goal at 100 Mbit/s < 48 MiB; faster lines use the archiver's decoding
#     budget to keep up);
#  4. at 100 Mbit/s the windowed install clicked through the page (peak goal
#     < 64 MiB), beside two floors: a bare Wine window (640x420 layered) and
#     a Wine program that only fetches the volumes over TLS through the
#     installer's own HTTP client (tests/bench/download's driver).
# ZIR_BENCH_MB and ZIR_BENCH_FILES scale the package; ZIR_LINK_RATES lists the
# lines in Mbit/s (default "100 1000 100/25 lossy"; " " for none, only the
# 2-core run; "R/C" is a line of R
# Mbit/s on which each connection gets at most C, "lossy" the lossy line). `--conn-rate C` shapes every listed
# line without a cap of its own to C Mbit/s per connection. ZIR_BASELINE_EXE
# repeats the 2-core run with another installer (an earlier build) for a
# ratio measured in the same run.
set -u
. "$(dirname "$0")/../bench-lib.sh" link "$@"
: "${ZIR_EXE:=$ZIR_BUILD/ZIRadazev.exe}"  # another build's installer: a baseline in the same run
floor="$ZIR_BUILD/tests/bench/zir_bench_floor.exe"
memmap="$ZIR_BUILD/tests/bench/zir_bench_memmap.exe"
fetcher="$ZIR_BUILD/tests/engine/engine_download_bench.exe"
. "$here/../package-lib.sh"
. "$here/lossy-line.sh"
megabytes=${ZIR_BENCH_MB:-1024}
files=${ZIR_BENCH_FILES:-10000}
rates=${ZIR_LINK_RATES:-100 1000 100/25 lossy}
conn_rate=""
while [ $# -gt 0 ]; do
  case $1 in
    --conn-rate) conn_rate=$2; shift 2 ;;
    *) echo "bench link: unknown argument $1 (--conn-rate MBIT)"; exit 1 ;;
  esac
done
if [ -n "$conn_rate" ]; then
  shaped=""
  for line in $rates; do case $line in */* | lossy) shaped+=" $line" ;; *) shaped+=" $line/$conn_rate" ;; esac; done
  rates=$shaped
fi
delay_ms=${ZIR_LINK_DELAY_MS:-20}
kRunWaitS=1800
kTwoCores=0,1
kGoalSlowLine=1.15   # at 100 Mbit/s and below: against the link time
kGoalFastLine=1.5    # faster lines: against the larger of link time and floor
kGoalShapedLine=1.3  # a line shaped per connection: against the link time
kGoalLossyLine=1.5   # the lossy line: against the link time
kFastLineMbit=1000
kGoalPeakMiB=48
kGoalWindowedPeakMiB=64
kSlowLineMbit=100

zir_bench_need "$floor" "$memmap" "$fetcher"
mem_pid=""
finish() {
  [ -n "$mem_pid" ] && kill "$mem_pid" 2>/dev/null
  zir_stop_all
  lossy_down
  rm -rf "$ZIR_WORK/source" "$ZIR_WORK/www" "$ZIR_WORK/sandbox"
}
trap finish EXIT
now() { date +%s.%N; }
calc() { python3 -c "import sys; print('%.2f' % eval(sys.argv[1]))" "$1"; }
winpath() { winepath -w "$1" 2>/dev/null; }

rm -rf "$ZIR_WORK"
mkdir -p "$ZIR_WORK"
echo "generating ${megabytes} MiB in $files files"
make_package "$ZIR_WORK/source" "$ZIR_WORK/www" "$megabytes" "$files" || exit 1
"$ZIR_ROOT/tests/tls/make-ca.sh" "$ZIR_WORK/tls" >/dev/null || exit 1
zir_make_prefix
zir_trust_ca "$ZIR_WORK/tls/ca.pem" || exit 1
plan="$ZIR_WORK/floor.plan"
write_floor_plan "$ZIR_WORK/www" "$ZIR_WORK/source" "$plan"
temp_dir=$(zir_temp_dir)

# watch_peak <pid> [process pattern]: the highest VmHWM (KiB) of the
# installer (or the processes matching the pattern) into $ZIR_WORK/peak-kib.
watch_peak() {
  local peak=0 p v pattern=${2:-'link\\ZIRadazev.exe'}
  while kill -0 "$1" 2>/dev/null; do
    for p in $(pgrep -f "$pattern" 2>/dev/null); do
      # Only this bench's own (another bench may be running on the machine).
      tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
      v=$(awk '/^VmHWM/ { print $2 }' "/proc/$p/status" 2>/dev/null)
      [ "${v:-0}" -gt "$peak" ] && peak=$v
    done
    echo "$peak" >"$ZIR_WORK/peak-kib"
    sleep 0.2
  done
}

# phase_shares <log>: each phase's seconds from the install log's lines
# ("<date> <time> phase: <name>"), from the list fetch to "installed".
phase_shares() {
  iconv -f GBK -t UTF-8 -c <"$1" | tr -d '\r' | python3 -c '
import sys, datetime
names = [("fetching the package list", "list"), ("downloading", "download"), ("extracting", "extraction"),
         ("placing files", "placement"), ("publishing web files", "web"), ("installed", "finish")]
first = {}
for line in sys.stdin:
    parts = line.split(" ", 2)
    if len(parts) < 3 or not parts[2].startswith("phase: "):
        continue
    when = datetime.datetime.strptime(parts[0] + " " + parts[1], "%Y-%m-%d %H:%M:%S.%f").timestamp()
    for name, label in names:
        if parts[2][7:].startswith(name) and label not in first:
            first[label] = when
seen = [(first[label], label) for _, label in names if label in first]
seen.sort()
shares = []
for k, (when, label) in enumerate(seen[:-1]):
    shares.append("%s %.1fs" % (label, seen[k + 1][0] - when))
print(", ".join(shares))
'
}

# run_install <name> [pinning command...]: the unattended install into an
# empty D:\tavrin; sets took (seconds), peak_kib and shares.
run_install() {
  local name=$1
  shift
  rm -rf "$ZIR_D/tavrin"
  rm -f "$temp_dir"/ZIRadazev*.log
  zir_new_installer link "$url" 'num=3\r\n'
  sync
  local t0 t1
  t0=$(now)
  (cd "$app_dir" && exec "$@" wine "$app_win" /S /drive=D) >/dev/null 2>&1 &
  app_pid=$!
  watch_peak "$app_pid" &
  mem_pid=$!
  zir_wait_exit "$kRunWaitS"
  t1=$(now)
  wait "$mem_pid" 2>/dev/null
  mem_pid=""
  took=$(calc "$t1 - $t0")
  read -r peak_kib <"$ZIR_WORK/peak-kib"
  shares=$(phase_shares "$temp_dir/ZIRadazev.log" 2>/dev/null)
  cp "$temp_dir/ZIRadazev.log" "$ZIR_WORK/install-${name//[^0-9A-Za-z]/_}.log" 2>/dev/null
  [ "$app_rc" = 0 ] || { echo "bench link: the $name install ended with code $app_rc"; return 1; }
}

# run_windowed: the same install clicked through the page; sets took and peak_kib.
run_windowed() {
  rm -rf "$ZIR_D/tavrin"
  zir_new_installer link "$url" 'num=3\r\n'
  zir_start_app
  local win t0 t1
  win=$(zir_wait_window "$kZirWindowWaitS" "Velmora-安装") || { echo "bench link: no installer window"; return 1; }
  zir_page_ready 60 || { echo "bench link: the page did not load"; return 1; }
  watch_peak "$app_pid" &
  mem_pid=$!
  t0=$(now)
  zir_click "$win" "#startInstall" || return 1
  zir_wait_message "$kRunWaitS" "安装完成(3)" "安装完成(2)" "安装完成(1)" >/dev/null ||
    { echo "bench link: the windowed install did not complete"; return 1; }
  t1=$(now)
  zir_wait_exit 60
  wait "$mem_pid" 2>/dev/null
  mem_pid=""
  took=$(calc "$t1 - $t0")
  read -r peak_kib <"$ZIR_WORK/peak-kib"
}

# tls_floor: the peak working set (KiB) of a Wine program fetching every
# volume over TLS through the installer's HTTP client, on the same line.
tls_floor() {
  local own="$ZIR_E/tls-floor"
  rm -rf "$own" && mkdir -p "$own"
  wine "$fetcher" "$url" r "$(winpath "$own")" 1 >/dev/null 2>&1 &
  local pid=$!
  watch_peak "$pid" 'engine_download_bench.exe'
  wait "$pid" 2>/dev/null
  rm -rf "$own"
  read -r peak_kib <"$ZIR_WORK/peak-kib"
}

# bare_window: the peak working set (KiB) of a Wine program that only shows a
# 640x420 layered window.
bare_window() {
  local stop="$ZIR_WORK/bare-window.stop" pid i=0
  rm -f "$stop"
  wine "$memmap" --window "$(winpath "$stop")" >/dev/null 2>&1 &
  pid=$!
  while [ $i -lt $((kZirWindowWaitS * 10)) ] && kill -0 "$pid" 2>/dev/null; do
    xdotool search --onlyvisible --name '^zir_bench_window$' >/dev/null 2>&1 && break
    sleep 0.1
    i=$((i + 1))
  done
  local p v peak=0
  for p in $(pgrep -f 'zir_bench_memmap.exe --window'); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    v=$(awk '/^VmHWM/ { print $2 }' "/proc/$p/status" 2>/dev/null)
    [ "${v:-0}" -gt "$peak" ] && peak=$v
  done
  touch "$stop"
  wait "$pid" 2>/dev/null
  peak_kib=$peak
}

sync
floor_line=$(wine "$floor" install "$(winpath "$plan")" 'E:\floor-cache\' 'D:\floor\' 2>&1 | tr -d '\r')
rm -rf "$ZIR_E/floor-cache" "$ZIR_D/floor"
case "$floor_line" in volumes=*) ;; *) echo "bench link: the floor failed: $floor_line"; exit 1 ;; esac
floor_s=$(sed -n 's/.*\btotal=\([0-9.]*\).*/\1/p' <<<"$floor_line")

# The test server in the lossy line's server namespace, on its address.
start_lossy_server() {
  rm -f "$ZIR_WORK/test-server.ports"
  ip netns exec "$kLossyServerNs" python3 "$ZIR_ROOT/tests/server/zir_test_server.py" --root "$ZIR_WORK/www" \
    --no-http --bind "$kLossyServerIp" --cert "$ZIR_WORK/tls/lossy.pem" --key "$ZIR_WORK/tls/lossy.key" \
    --port-file "$ZIR_WORK/test-server.ports" --idle-timeout 600 --max-time 1200 >/dev/null \
    2>"$ZIR_WORK/test-server.log" &
  test_server_pid=$!
  zir_pids="$zir_pids $test_server_pid"
  local i=0
  while [ ! -s "$ZIR_WORK/test-server.ports" ]; do
    i=$((i + 1)); [ $i -le 100 ] || { cat "$ZIR_WORK/test-server.log"; return 1; }
    sleep 0.1
  done
  test_port=$(awk '$1 == "https" { print $2 }' "$ZIR_WORK/test-server.ports")
}

# lossy_install: the install over the lossy line; adds its report line.
lossy_install() {
  echo "installing over a lossy ${kLossyMbit} Mbit/s line (${kLossyLossPercent}% loss, ${kLossyDelay} ms each way)"
  if ! lossy_cert "$ZIR_WORK/tls" || ! lossy_up "$ZIR_WORK"; then
    lossy_down
    report+="  lossy line: not measured (network namespaces or vde_switch/wirefilter could not be set up here)"$'\n'
    return 0
  fi
  start_lossy_server || return 1
  url="https://$kLossyHost:$test_port/"
  # Wine's sockets are made by its wineserver: it must start inside the
  # installer's namespace too.
  wineserver -k >/dev/null 2>&1
  wineserver -w
  run_install "lossy" ip netns exec "$kLossyClientNs" || return 1
  wineserver -k >/dev/null 2>&1
  wineserver -w
  local sent bytes_per_s=$((kLossyMbit * 1000 * 1000 / 8))
  sent=$(ip netns exec "$kLossyClientNs" curl -s --cacert "$ZIR_WORK/tls/ca.pem" "${url}_/sent?all=1")
  zir_stop_pid "$test_server_pid"
  lossy_down
  # One round trip (2 x 25 ms) each for the list and the first volume.
  link_s=$(calc "$sent / $bytes_per_s + 2 * 0.05")
  report+=$(printf '  lossy %s Mbit/s  install %7ss  vs link %ss  ratio %s  (goal <= %s)' "$kLossyMbit" "$took" \
    "$link_s" "$(calc "$took / $link_s")" "$kGoalLossyLine")$'\n'"      phases: $shares; peak working set $((peak_kib / 1024)) MiB (goal < $kGoalPeakMiB)"$'\n'
}

report=""
for line in $rates; do
  if [ "$line" = lossy ]; then
    lossy_install || exit 1
    continue
  fi
  mbit=${line%%/*}
  per_conn=""
  [ "$line" != "$mbit" ] && per_conn=${line#*/}
  bytes_per_s=$((mbit * 1000 * 1000 / 8))
  shaping=()
  [ -n "$per_conn" ] && shaping=(--conn-rate $((per_conn * 1000 * 1000 / 8)))
  echo "installing over a ${mbit} Mbit/s line${per_conn:+ with ${per_conn} Mbit/s per connection}, ${delay_ms} ms per answer"
  zir_start_test_server "$ZIR_WORK/www" "$ZIR_WORK/tls" --link-rate "$bytes_per_s" "${shaping[@]}" \
    --delay "$(calc "$delay_ms / 1000")" || exit 1
  url="https://localhost:$test_port/"
  run_install "$line Mbit/s" || exit 1
  sent=$(curl -s --cacert "$ZIR_WORK/tls/ca.pem" "${url}_/sent?all=1")
  slow_extra=""
  if [ "$mbit" -eq "$kSlowLineMbit" ] && [ -z "$per_conn" ]; then
    unattended_kib=$peak_kib unattended_s=$took
    echo "installing windowed over the ${mbit} Mbit/s line; then the TLS floor and a bare window"
    run_windowed || exit 1
    windowed_s=$took windowed_kib=$peak_kib
    tls_floor
    tls_kib=$peak_kib
    bare_window
    slow_extra=$(printf '      windowed install %ss, peak working set %s MiB (goal < %s); floors: Wine + TLS fetch %s MiB, bare Wine window %s MiB' \
      "$windowed_s" "$((windowed_kib / 1024))" "$kGoalWindowedPeakMiB" "$((tls_kib / 1024))" "$((peak_kib / 1024))")$'\n'
    peak_kib=$unattended_kib took=$unattended_s
  fi
  zir_stop_pid "$test_server_pid"
  link_s=$(calc "$sent / $bytes_per_s + 2 * $delay_ms / 1000")
  if [ -n "$per_conn" ]; then
    line=$(printf '  %5s Mbit/s, %s per connection  install %7ss  vs link %ss  ratio %s  (goal <= %s)' "$mbit" \
      "$per_conn" "$took" "$link_s" "$(calc "$took / $link_s")" "$kGoalShapedLine")
  elif [ "$mbit" -ge "$kFastLineMbit" ]; then
    against=$(calc "max($link_s, $floor_s)")
    line=$(printf '  %5s Mbit/s  install %7ss  vs max(link %ss, floor %ss)  ratio %s  (goal <= %s)' "$mbit" "$took" \
      "$link_s" "$floor_s" "$(calc "$took / $against")" "$kGoalFastLine")
  else
    line=$(printf '  %5s Mbit/s  install %7ss  vs link %ss  ratio %s  (goal <= %s)' "$mbit" "$took" "$link_s" \
      "$(calc "$took / $link_s")" "$kGoalSlowLine")
  fi
  goal="(goal < $kGoalPeakMiB)"
  [ "$mbit" -gt "$kSlowLineMbit" ] && goal="(no goal: the decoding budget keeps up with the line)"
  report+="$line"$'\n'"      phases: $shares; unattended peak working set $((peak_kib / 1024)) MiB $goal"$'\n'"$slow_extra"
done

echo "installing over loopback with the Wine session on 2 cores"
zir_start_test_server "$ZIR_WORK/www" "$ZIR_WORK/tls" || exit 1
url="https://localhost:$test_port/"
# The wineserver the session starts inherits the pinning.
wineserver -k >/dev/null 2>&1
wineserver -w
run_install "2-core" taskset -c "$kTwoCores" || exit 1
report+=$(printf '  2 cores, loopback  install %ss (goal: no slower than before, 19.9 s at 1 GiB); peak working set %s MiB' "$took" \
  "$((peak_kib / 1024))")$'\n'"      phases: $shares"$'\n'
# ZIR_BASELINE_EXE: the same run with another installer (an earlier build),
# measured here, for the ratio against it.
if [ -n "${ZIR_BASELINE_EXE:-}" ]; then
  ours_s=$took
  wineserver -k >/dev/null 2>&1
  wineserver -w
  ZIR_EXE=$ZIR_BASELINE_EXE run_install "2-core baseline" taskset -c "$kTwoCores" || exit 1
  report+=$(printf '  2 cores, loopback  baseline %s: install %ss, peak working set %s MiB; ratio ours / baseline %s (goal <= 1)' \
    "$ZIR_BASELINE_EXE" "$took" "$((peak_kib / 1024))" "$(calc "$ours_s / $took")")$'\n'"      phases: $shares"$'\n'
fi
zir_stop_pid "$test_server_pid"
wineserver -k >/dev/null 2>&1

echo
echo "link benchmark (${megabytes} MiB, $files files, unattended, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg))"
echo "  Wine floor ${floor_s}s ($floor_line)"
printf '%s' "$report"
