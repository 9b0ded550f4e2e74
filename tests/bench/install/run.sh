#!/bin/bash
# Benchmark of the installation (make bench), one run, printed as ratios. Each
# ratio's two sides run back to back, so load from other work on the machine
# weighs on both alike.
#  1. full install of a generated package (default 1 GiB in 10,000 files) from
#     nginx over HTTPS on loopback, click to "安装完成", against
#     - the floor: the same package's unavoidable file work under the same
#       Wine (tests/bench/floor: write the volumes, read them, write every
#       installed file, once each)                           (goal <= 1.5x),
#       phase by phase (download / extraction / placement against the
#       floor's share of the same work);
#     - the native Linux tools: curl of every volume + 7zz x + cp -r;
#  2. a re-install with nothing changed: its placement decisions (one MD5 of
#     every target, timed inside Wine by engine_placement_bench) against the
#     floor that reads every installed file once, on as many threads as the
#     decisions take (goal <= 1.2x; beside it the one-thread floor), and
#     md5sum over the installed tree; the same as a repair takes them
#     (folders listed, every file hashed) and as a re-install does (the
#     placement index);
#  3. the installer process's peak working set on the package (over loopback
#     the archiver spends its decoding budget, up to 192 MiB, to keep up; the
#     memory goals are the slow line's, in tests/bench/link)
#     and where its memory lies, idle with the page and during extraction
#     (tests/bench/memory);
#  4. the file-system operations per installed file in extraction and in
#     placement, counted from Wine's traces on a small package;
#  5. what the install journal costs: a full install and a re-install with
#     nothing changed, each clicked through twice with the journal and twice
#     without it (ZIR_BENCH_NO_JOURNAL), the faster of each
#                                               (goal < 5% on the full install).
# ZIR_BENCH_MB and ZIR_BENCH_FILES scale the package, ZIR_BENCH_OPS_FILES the
# counted one (0 skips the count).
set -u
. "$(dirname "$0")/../bench-lib.sh" install "$@"
ZIR_EXE="$ZIR_BUILD/ZIRadazev.exe"
floor="$ZIR_BUILD/tests/bench/zir_bench_floor.exe"
memmap="$ZIR_BUILD/tests/bench/zir_bench_memmap.exe"
. "$here/../package-lib.sh"
megabytes=${ZIR_BENCH_MB:-1024}
files=${ZIR_BENCH_FILES:-10000}
ops_files=${ZIR_BENCH_OPS_FILES:-200}
kRunWaitS=1800
# A snapshot of the memory map this many polls (about 0.2 s each) into the
# extraction, when the decoder's buffers are in use.
kExtractSnapshotPoll=10

zir_bench_need "$floor" "$memmap"
mem_pid=""
finish() {
  [ -n "$mem_pid" ] && kill "$mem_pid" 2>/dev/null
  zir_stop_all
  rm -rf "$ZIR_WORK/source" "$ZIR_WORK/www" "$ZIR_WORK/baseline" "$ZIR_WORK/sandbox" "$ZIR_WORK/small"
}
trap finish EXIT
now() { date +%s.%N; }
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (a/b if b else 0))" "$1" "$2"; }
elapsed() { python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$2"; }
field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
winpath() { winepath -w "$1" 2>/dev/null; }
installer_pid() { pgrep -f 'bench\\ZIRadazev.exe' 2>/dev/null | head -1; }

rm -rf "$ZIR_WORK"
mkdir -p "$ZIR_WORK"
echo "generating ${megabytes} MiB in $files files"
make_package "$ZIR_WORK/source" "$ZIR_WORK/www" "$megabytes" "$files" || exit 1
"$ZIR_ROOT/tests/tls/make-ca.sh" "$ZIR_WORK/tls" >/dev/null || exit 1
port=$(zir_free_port)
zir_start_nginx "$ZIR_WORK/www" "$port" "$ZIR_WORK/tls" || exit 1
url="https://localhost:$port/"
zir_make_prefix
zir_trust_ca "$ZIR_WORK/tls/ca.pem" || exit 1

# The floor's plan: every volume and every installed file with its size.
plan="$ZIR_WORK/floor.plan"
write_floor_plan "$ZIR_WORK/www" "$ZIR_WORK/source" "$plan"

# Baseline: the same package fetched, unpacked and copied by the stock tools.
mkdir -p "$ZIR_WORK/baseline/dl" "$ZIR_WORK/baseline/x" "$ZIR_WORK/baseline/out"
sync
t0=$(now)
for v in "$ZIR_WORK/www/r/"1766000000001_setup.7z.*; do
  curl -s --cacert "$ZIR_WORK/tls/ca.pem" -o "$ZIR_WORK/baseline/dl/$(basename "$v")" "${url}r/$(basename "$v")" || exit 1
done
7zz x -y -bd -o"$ZIR_WORK/baseline/x" "$ZIR_WORK/baseline/dl/1766000000001_setup.7z.001" >/dev/null || exit 1
cp -r "$ZIR_WORK/baseline/x/." "$ZIR_WORK/baseline/out/"
sync
t1=$(now)
baseline_full=$(elapsed "$t0" "$t1")
rm -rf "$ZIR_WORK/baseline"

# run_floor: the floor of this package, volumes on E: beside the installer
# (as its cache is), files into a folder on D:; prints its line of shares.
run_floor() {
  local line
  sync
  line=$(wine "$floor" install "$(winpath "$plan")" 'E:\floor-cache\' 'D:\floor\' 2>&1 | tr -d '\r')
  rm -rf "$ZIR_E/floor-cache" "$ZIR_D/floor"
  sync
  case "$line" in volumes=*) echo "$line" ;; *) echo "bench install: the floor failed: $line" >&2; return 1 ;; esac
}

# watch_memory <pid>: the installer process's highest VmHWM and RssAnon (KiB),
# and the resident size when the watch began (the program idle with its page).
watch_memory() {
  local peak=0 anon=0 idle="" p v a
  while kill -0 "$1" 2>/dev/null; do
    for p in $(pgrep -f 'bench\\ZIRadazev.exe' 2>/dev/null); do
      read -r v a <<<"$(awk '/^VmHWM/ { h = $2 } /^RssAnon/ { r = $2 } END { print h + 0, r + 0 }' "/proc/$p/status" 2>/dev/null)"
      [ -z "$idle" ] && idle=$v
      [ "${v:-0}" -gt "$peak" ] && peak=$v
      [ "${a:-0}" -gt "$anon" ] && anon=$a
    done
    echo "$peak $anon ${idle:-0}" >"$ZIR_WORK/peak-kib"
    sleep 0.2
  done
}

# memory_snapshot <name> <Windows process name> <Linux pid> [breakdown options]:
# that process's memory by owner, into $ZIR_WORK/memory-<name>.
memory_snapshot() {
  local name=$1 process=$2 pid=$3
  shift 3
  [ -n "$pid" ] || return 1
  wine "$memmap" "$process" >"$ZIR_WORK/memmap-$name" 2>/dev/null &&
    python3 "$here/../memory/breakdown.py" "$ZIR_WORK/memmap-$name" "$pid" "$@" >"$ZIR_WORK/memory-$name"
}

# bare_window_snapshot: the memory of a Wine program that only shows a
# 640x420 layered window, what any such program costs under this Wine.
bare_window_snapshot() {
  local stop="$ZIR_WORK/bare-window.stop" pid="" i=0 probe
  rm -f "$stop"
  wine "$memmap" --window "$(winpath "$stop")" >/dev/null 2>&1 &
  probe=$!
  while [ $i -lt $((kZirWindowWaitS * 10)) ] && kill -0 "$probe" 2>/dev/null; do
    xdotool search --onlyvisible --name '^zir_bench_window$' >/dev/null 2>&1 &&
      pid=$(pgrep -f 'zir_bench_memmap.exe --window' | head -1) && [ -n "$pid" ] && break
    sleep 0.1
    i=$((i + 1))
  done
  memory_snapshot bare zir_bench_memmap.exe "$pid" --json "$ZIR_WORK/bare.json"
  touch "$stop"
  wait "$probe" 2>/dev/null
}

# run_install [snapshot]: click to "安装完成"; sets t_click, t_extract
# (正在提取文件...), t_place (正在安装...), t_web (正在配置...), t_done. With
# "snapshot", the memory map is taken idle before the click and during the
# extraction.
run_install() {
  zir_start_app
  win=$(zir_wait_window "$kZirWindowWaitS" "Velmora-安装") || { echo "no installer window"; return 1; }
  zir_page_ready 60 || return 1
  [ "${1:-}" = snapshot ] && memory_snapshot idle ZIRadazev.exe "$(installer_pid)" --against "$ZIR_WORK/bare.json"
  watch_memory "$app_pid" &
  mem_pid=$!
  sync
  t_click=$(now)
  zir_click "$win" "#startInstall" || return 1
  t_extract="" t_place="" t_web=""
  local m last="" limit=$((SECONDS + kRunWaitS)) polls=0
  : >"$ZIR_WORK/phases"
  while [ $SECONDS -lt $limit ]; do
    m=$(zir_message)
    if [ "$m" != "$last" ]; then
      rss=$(for p in $(pgrep -f 'bench\\ZIRadazev.exe'); do awk '/^VmRSS/ { print $2 }' "/proc/$p/status"; done | head -1)
      echo "$(elapsed "$t_click" "$(now)")s $m (resident $((${rss:-0} / 1024)) MiB)" >>"$ZIR_WORK/phases"
      last=$m
    fi
    [ -z "$t_extract" ] && [ "$m" = "正在提取文件..." ] && t_extract=$(now)
    if [ -n "$t_extract" ] && [ -z "$t_place" ] && [ "${1:-}" = snapshot ]; then
      polls=$((polls + 1))
      [ $polls -eq $kExtractSnapshotPoll ] && memory_snapshot extract ZIRadazev.exe "$(installer_pid)"
    fi
    [ -z "$t_place" ] && [ "$m" = "正在安装..." ] && t_place=$(now)
    [ -z "$t_web" ] && [ "$m" = "正在配置..." ] && t_web=$(now)
    case "$m" in
      安装完成*) t_done=$(now); break ;;
      安装失败*) echo "install failed: $m"; return 1 ;;
    esac
    sleep 0.1
  done
  [ -n "$t_web" ] || t_web=$t_done
  [ -n "$t_place" ] || t_place=$t_web
  [ -n "$t_extract" ] || t_extract=$t_place
  zir_wait_exit 60
  wait "$mem_pid" 2>/dev/null
  mem_pid=""
}

# The floor runs right before and right after the install and counts as the
# mean of the two: load that comes and goes during a long install weighs on
# both sides alike.
floor_before=$(run_floor) || exit 1
echo "installing (full)"
bare_window_snapshot
zir_new_installer bench "$url" 'num=3\r\n'
run_install snapshot || exit 1
install_full=$(elapsed "$t_click" "$t_done")
install_download=$(elapsed "$t_click" "$t_extract")
install_extract=$(elapsed "$t_extract" "$t_place")
install_place=$(elapsed "$t_place" "$t_web")
sed 's/^/   /' "$ZIR_WORK/phases"
read -r peak_kib anon_kib idle_kib <"$ZIR_WORK/peak-kib"
floor_after=$(run_floor) || exit 1
mean() { python3 -c "import sys; print('%.3f' % ((float(sys.argv[1]) + float(sys.argv[2])) / 2))" "$(field "$1" "$floor_before")" \
  "$(field "$1" "$floor_after")"; }

echo "taking every decision of a re-install with nothing changed"
read -r place_again queued place_indexed queued_indexed place_repair queued_repair <<<"$(wine "$ZIR_BUILD/tests/engine/engine_placement_bench.exe" 'D:\tavrin' 2>/dev/null | tr -d '\r')"
# The installer hashes on this many threads (kDecisionJobs in
# engine/placement/file_placement.cpp): the floor reads on as many, and on one.
kDecisionThreads=4
read_line=$(wine "$floor" read "$(winpath "$plan")" 'D:\tavrin\' "$kDecisionThreads" 2>&1 | tr -d '\r')
case "$read_line" in read=*) ;; *) echo "bench install: the read floor failed: $read_line"; exit 1 ;; esac
read_line1=$(wine "$floor" read "$(winpath "$plan")" 'D:\tavrin\' 1 2>&1 | tr -d '\r')
case "$read_line1" in read=*) ;; *) echo "bench install: the read floor failed: $read_line1"; exit 1 ;; esac
sync
t0=$(now)
(cd "$ZIR_D/tavrin" && find . -path ./temp -prune -o -type f -print0 | xargs -0 md5sum >/dev/null)
t1=$(now)
baseline_md5=$(elapsed "$t0" "$t1")

# The journal's cost: the re-install with nothing changed, then a full
# install again into an empty folder, each with and without the journal, the
# two sides back to back.
# timed_install <variable> [no-journal]: one click-through; the variable
# gets its seconds from the click.
timed_install() {
  [ "${2:-}" = no-journal ] && export ZIR_BENCH_NO_JOURNAL=1
  zir_new_installer bench "$url" 'num=3\r\n'
  local done=0
  run_install && done=1
  unset ZIR_BENCH_NO_JOURNAL
  [ $done = 1 ] || return 1
  printf -v "$1" '%s' "$(elapsed "$t_click" "$t_done")"
}
# Each side twice, in the order without, with, with, without (a drift in the
# machine's load weighs on both alike); the faster run of each counts.
echo "re-installing with nothing changed, with and without the journal"
timed_install again_bare1 no-journal || exit 1
timed_install again_journal1 || exit 1
timed_install again_journal2 || exit 1
timed_install again_bare2 no-journal || exit 1
echo "installing (full) without and with the journal"
for run in bare1 journal1 journal2 bare2; do
  rm -rf "$ZIR_D/tavrin"
  case $run in
    bare*) timed_install "full_$run" no-journal || exit 1 ;;
    *) timed_install "full_$run" || exit 1 ;;
  esac
done
faster() { python3 -c "import sys; print('%.2f' % min(float(sys.argv[1]), float(sys.argv[2])))" "$1" "$2"; }
full_bare=$(faster "$full_bare1" "$full_bare2")
full_journal=$(faster "$full_journal1" "$full_journal2")
again_bare=$(faster "$again_bare1" "$again_bare2")
again_journal=$(faster "$again_journal1" "$again_journal2")
cost() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%+.1f%%' % ((a/b-1)*100 if b else 0))" "$1" "$2"; }

# The operations per installed file: a fresh install of a small package with
# Wine tracing every file call (the counts do not depend on the package's size).
ops_report=""
if [ "$ops_files" -gt 0 ]; then
  echo "counting file-system operations on $ops_files files"
  rm -rf "$ZIR_D/tavrin"
  make_package "$ZIR_WORK/small/source" "$ZIR_WORK/www/small" 8 "$ops_files" || exit 1
  wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /f /d "$(python3 "$here/count-ops.py" --relay-include)" \
    >/dev/null 2>&1
  zir_new_installer ops "${url}small/" 'num=3\r\n'
  trace="$ZIR_WORK/ops-trace.log"
  saved_debug=$WINEDEBUG
  export WINEDEBUG=+relay,+file
  # The page probes reach the page over the browser's DevTools port.
  (cd "$app_dir" && exec env ZIR_DEVTOOLS_PORT=0 wine "$app_win") >/dev/null 2>"$trace" &
  app_pid=$!
  export WINEDEBUG=$saved_debug
  # Tracing slows the program several times over: generous waits, and the
  # step that failed is named.
  ops_failed=""
  if ! win=$(zir_wait_window "$kZirWindowWaitS" "Velmora-安装"); then
    ops_failed="no installer window"
  elif ! zir_page_ready 300; then
    ops_failed="the page did not load"
  elif ! zir_click "$win" "#startInstall"; then
    ops_failed="the click found no button"
  elif ! m=$(zir_wait_message 1200 "安装完成" "安装完成(3)" "安装完成(2)" "安装完成(1)"); then
    ops_failed="no 安装完成 (last: $m)"
  else
    zir_wait_exit 120
  fi
  zir_end_app
  wine reg delete 'HKCU\Software\Wine\Debug' /v RelayInclude /f >/dev/null 2>&1
  ops_report=$(python3 "$here/count-ops.py" "$trace" 'D:\tavrin\' 'E:\ops\' "$ops_files") ||
    ops_report="   (count failed: ${ops_failed:-the trace}; $trace)"
fi

fv=$(mean volumes); fx=$(mean extract); fw=$(mean write); ft=$(mean total); fr=$(field read "$read_line"); fr1=$(field read "$read_line1")
echo
echo "install benchmark (${megabytes} MiB, $files files, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg))"
printf '  floor (Wine, %s folders): volumes %ss + extract %ss + write %ss = %ss (before %ss, after %ss); read-floor %ss on %s threads, %ss on one\n' \
  "$(field folders "$floor_before")" "$fv" "$fx" "$fw" "$ft" "$(field total "$floor_before")" "$(field total "$floor_after")" "$fr" \
  "$kDecisionThreads" "$fr1"
printf '  full install         %8ss  vs floor %8ss  ratio %s  (goal <= 1.5)   vs curl+7zz+cp %ss  ratio %s\n' \
  "$install_full" "$ft" "$(ratio "$install_full" "$ft")" "$baseline_full" "$(ratio "$install_full" "$baseline_full")"
printf '    download           %8ss  vs volumes %6ss  ratio %s\n' "$install_download" "$fv" "$(ratio "$install_download" "$fv")"
printf '    extraction         %8ss  vs extract %6ss  ratio %s\n' "$install_extract" "$fx" "$(ratio "$install_extract" "$fx")"
printf '    placement          %8ss  vs write   %6ss  ratio %s\n' "$install_place" "$fw" "$(ratio "$install_place" "$fw")"
printf '    extraction + placement %6ss  vs extract + write %6ss  ratio %s\n' "$(elapsed "$t_extract" "$t_web")" \
  "$(python3 -c "print('%.3f' % ($fx + $fw))")" "$(ratio "$(elapsed "$t_extract" "$t_web")" "$(python3 -c "print($fx + $fw)")")"
printf '  no-change decisions  %8ss  vs read-floor %6ss  ratio %s  (goal <= 1.2; %s entries queued)   vs one-thread floor %ss  ratio %s   vs md5sum %ss  ratio %s\n' \
  "$place_again" "$fr" "$(ratio "$place_again" "$fr")" "$queued" "$fr1" "$(ratio "$place_again" "$fr1")" "$baseline_md5" \
  "$(ratio "$place_again" "$baseline_md5")"
printf '    as a repair takes them (folders listed once, every file hashed) %ss  vs read-floor  ratio %s  (%s queued)\n' \
  "$place_repair" "$(ratio "$place_repair" "$fr")" "$queued_repair"
printf '    as a re-install takes them (folders listed once, the placement index) %ss  vs read-floor  ratio %s  (%s queued)\n' \
  "$place_indexed" "$(ratio "$place_indexed" "$fr")" "$queued_indexed"
printf '  journal: full install %8ss vs without %8ss  cost %s  (goal < +5%%; runs %s %s vs %s %s)\n' \
  "$full_journal" "$full_bare" "$(cost "$full_journal" "$full_bare")" "$full_journal1" "$full_journal2" \
  "$full_bare1" "$full_bare2"
printf '  journal: no-change re-install %6ss vs without %8ss  cost %s  (runs %s %s vs %s %s)\n' \
  "$again_journal" "$again_bare" "$(cost "$again_journal" "$again_bare")" "$again_journal1" "$again_journal2" \
  "$again_bare1" "$again_bare2"
printf '  installer peak working set %s MiB (loopback: the decoding budget at work; %s MiB private; %s MiB already with the page idle)\n' \
  "$((peak_kib / 1024))" "$((anon_kib / 1024))" "$((idle_kib / 1024))"
if [ -n "$ops_report" ]; then
  echo "  file-system operations per installed file ($ops_files files, from Wine's traces):"
  echo "$ops_report"
  printf '   the floor   %5s per file: one create per file and one per folder\n' \
    "$(python3 -c "print('%.2f' % (1 + $(field folders "$floor_before") / $(field files "$floor_before")))")"
fi
if [ -s "$ZIR_WORK/memory-idle" ]; then
  echo "  installer memory by owner, idle with the page, against a bare Wine window (640x420 layered, one DIB):"
  cat "$ZIR_WORK/memory-idle"
fi
if [ -s "$ZIR_WORK/memory-extract" ]; then
  echo "  installer memory by owner, during the extraction:"
  cat "$ZIR_WORK/memory-extract"
fi
