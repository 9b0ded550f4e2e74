#!/bin/bash
# End-to-end suite of an update's durability: what a power cut right after
# the commit finds. The real ZIRadazev.exe under Wine updates an installed
# sample platform 1.0.0.0 to 2.0.0.0 unattended, the whole run traced with
# `strace -f -y` from a fresh Wine server (the server does the renames and
# the removals of the files the program deletes). Every file the update
# wrote (each placed file, the manifest, the placement index, the installed
# release, the installer copy, the edited configuration) must have its data
# flushed before the first backup or the journal is removed: a file never
# flushed reads as zeros under its size after the cut, and the placement
# index would vouch for it.
#
# The same update with the flushes turned off (the benchmark's switch of a
# test build) shows that the check finds what is missing.
#
# Everything started here is ended by its id; the prefix's wineserver is ended.
set -u
. "$(dirname "$0")/../install-suite.sh" durable "$@"
. "$ZIR_ROOT/tools/demo/install-lib.sh"
order="$here/flush-order.py"

kRunWaitS=600  # one traced update, start to exit (tracing slows every call)

command -v strace >/dev/null || { echo "e2e durable: strace is missing (tools/ci/setup-deps.sh)"; exit 1; }
zir_suite_begin "$order"
echo "-- setting up: sample platform 1.0.0.0 and 2.0.0.0, test CA, prefix, server"
for v in 1 2; do zir_publish_sample "v$v" "$v.0.0.0" "pub-v$v" "176600000000$v" 16k; done
zir_suite_trust
zir_suite_serve pub-v1
inst="$ZIR_D/tavrin"
stop_wine() { wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1 || true; }
listing() { (cd "$inst" && find . -path ./temp -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum); }

zir_new_installer install "$url" 'num=3\r\n'
zir_start_app /S /drive=D /noshortcuts
zir_wait_exit 180 || fail "the install ends within 180s"
check "1.0.0.0 installs (code $app_rc)" [ "$app_rc" = 0 ]
stop_wine
cp -a "$inst" "$ZIR_WORK/release1"
listing >"$ZIR_WORK/release1.listing"
zir_serve_published pub-v2
temp_dir=$(zir_temp_dir)

# traced_update <trace> [no-flush]: the update from 1.0.0.0, from a fresh
# Wine server started under strace; sets app_rc and `wrote`, the files the
# update changed (relative paths).
traced_update() {
  stop_wine
  rm -rf "$inst" && cp -a "$ZIR_WORK/release1" "$inst"
  zir_new_installer "update-${2:-flush}" "$url" 'num=3\r\n'
  rm -f "$temp_dir/ZIRadazev.log"
  (cd "$app_dir" && exec env ${2:+ZIR_BENCH_NO_FLUSH=1} strace -f -y -qq -o "$1" \
    -e trace=fsync,fdatasync,unlink,unlinkat,rename,renameat,renameat2 wine "$app_win" /S /drive=D /noshortcuts) \
    >/dev/null 2>&1 &
  local traced=$! i=0 log="$temp_dir/ZIRadazev.log"
  zir_pids="$zir_pids $traced"
  # The platform's server, started at the end, keeps the Wine server and so
  # the trace going: the run's end is its log's last line.
  until grep -q '^.* exit code [0-9]*' "$log" 2>/dev/null || [ $i -ge $((kRunWaitS * 10)) ] ||
    ! kill -0 "$traced" 2>/dev/null; do
    sleep 0.1
    i=$((i + 1))
  done
  app_rc=$(sed -n 's/^.* exit code \([0-9]*\).*/\1/p' "$log" 2>/dev/null | tail -1)
  stop_wine
  zir_stop_pid "$traced"
  # What differs from 1.0.0.0, and what every run writes again. The
  # starter's own marker (*.run) is the platform's write, not the
  # installer's: the starter the run ends by starting rewrites it, or not
  # yet, as the Wine server is stopped.
  mapfile -t wrote < <(
    { diff <(listing) "$ZIR_WORK/release1.listing" | sed -n 's/^< [0-9a-f]*  \.\///p'
      printf '%s\n' md5.update placed.index installed.release ZIRadazev.exe; } |
      grep -v -e '^ZIRadazev.log$' -e '\.run$' | sort -u)
}

echo "-- the update with the flushes off: the check finds the files left unflushed"
traced_update "$ZIR_WORK/trace-off.txt" no-flush
check "the update completes (code $app_rc)" [ "$app_rc" = 0 ]
python3 "$order" "$ZIR_WORK/trace-off.txt" "$inst" "${wrote[@]}" >"$ZIR_WORK/order-off.txt"
check "files are found unflushed ($(grep -c . "$ZIR_WORK/order-off.txt") of ${#wrote[@]})" \
  grep -q '^not flushed before' "$ZIR_WORK/order-off.txt"

echo "-- the update: every file it wrote is flushed before a backup or the journal goes"
traced_update "$ZIR_WORK/trace.txt"
check "the update completes (code $app_rc)" [ "$app_rc" = 0 ]
check "it changed files (${#wrote[@]})" [ "${#wrote[@]}" -gt 4 ]
check "every file it wrote was flushed first" python3 "$order" "$ZIR_WORK/trace.txt" "$inst" "${wrote[@]}"
check "its backups and its journal are gone" \
  eval '[ -z "$(find "$inst" -name "*.bak" -o -name install.journal)" ]'

zir_stop_all
echo "-- durable e2e: $failures failure(s)"
[ $failures = 0 ]
