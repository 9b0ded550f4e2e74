#!/bin/bash
# End-to-end suite of an update that does not complete: the real
# ZIRadazev.exe under Wine with /S, updating an installed sample platform
# 1.0.0.0 to 2.0.0.0 from the test server over HTTPS.
#  - a file of the installation held open by another program: the update
#    fails, and the installation is 1.0.0.0 again byte for byte, with its
#    uninstall entry, and the server program it ended runs again;
#  - the whole Wine server killed at three points of the placement, then the
#    installer started again with the download server gone: the installation
#    is wholly 1.0.0.0 or wholly 2.0.0.0;
#  - /repair puts back a file that rotted with its size and time kept.
#
# Everything started here is ended by its id; the prefix's wineserver is ended.
set -u
. "$(dirname "$0")/../install-suite.sh" rollback "$@"
holder="$ZIR_BUILD/tests/engine/engine_test_holder.exe"
. "$ZIR_ROOT/tools/demo/install-lib.sh"

kRunWaitS=180      # one installation, start to exit
kFailWaitS=90      # three list attempts 3 s apart, plus start-up and the recovery
kKillPointWaitS=120  # the run reaches the point of the kill
kHoldWaitS=30      # the holder has the file open

zir_suite_begin "$holder"
echo "-- setting up: sample platform 1.0.0.0 and 2.0.0.0, test CA, prefix, server"
for v in 1 2; do zir_publish_sample "v$v" "$v.0.0.0" "pub-v$v" "176600000000$v" 16k; done
zir_suite_trust
zir_suite_serve pub-v1
gone="https://localhost:$(free_port)/"  # nobody listens there
inst="$ZIR_D/tavrin"
temp_dir=$(zir_temp_dir)
log_text() { [ -n "$1" ] && [ -f "$1" ] && iconv -f GBK -t UTF-8 -c <"$1" | tr -d '\r'; }
run_log() { log_text "$temp_dir/ZIRadazev.log"; }

# The installation as a listing: every folder, every file with its MD5. Left
# out: temp\ (the run's scratch), the programs' own "*.run" notes, the log,
# and the placement index (it holds file IDs, which a copy changes).
listing() {
  (cd "$inst" && find . -path ./temp -prune -o -type d -print | LC_ALL=C sort &&
    find . -path ./temp -prune -o -type f ! -name '*.run' ! -name ZIRadazev.log ! -name placed.index -print0 |
      LC_ALL=C sort -z | xargs -0 md5sum)
}
same_as() { diff <(listing) "$1" >"$ZIR_WORK/listing.diff"; }

run() {  # run <seconds> <arguments...>: sets app_rc
  local wait=$1
  shift
  zir_start_app "$@"
  zir_wait_exit "$wait" || fail "the run ends within ${wait}s"
}
server_pids() { prefix_pids 'KTCoreServer\.exe'; }
start_server() {
  (cd "$inst/服务端" && exec wine 'D:\tavrin\服务端\KTCoreServer.exe') >/dev/null 2>&1 &
  zir_pids="$zir_pids $!"
  local i=0
  until grep -q pid= "$inst/服务端/KTCoreServer.run" 2>/dev/null || [ $i -ge 300 ]; do sleep 0.1; i=$((i + 1)); done
}
# Every program of the prefix ends, as a power cut would end them.
kill_wine() {
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1 || true
  # The page's browser is a Linux process: the Wine server's end does not
  # reach it, so it is ended here by its profile inside this prefix.
  local p
  for p in $(pgrep -f -- "--user-data-dir=$WINEPREFIX/" 2>/dev/null); do kill "$p" 2>/dev/null; done
}
# Back to the installed 1.0.0.0, as saved after its install.
restore_release1() {
  kill_wine
  rm -rf "$inst" && cp -a "$ZIR_WORK/release1" "$inst"
  wine reg add 'HKCU\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\tavrin' /v DisplayVersion /t REG_SZ \
    /d 1.0.0.0 /f >/dev/null 2>&1
}

# ---------------------------------------------------------------------------
echo "-- the two releases as a complete run leaves them"
zir_new_installer install "$url" 'num=3\r\n'
run "$kRunWaitS" /S /drive=D /noshortcuts
check "1.0.0.0 installs (code $app_rc)" [ "$app_rc" = 0 ]
listing >"$ZIR_WORK/release1.listing"
kill_wine
cp -a "$inst" "$ZIR_WORK/release1"
zir_serve_published pub-v2
run "$kRunWaitS" /S /drive=D /noshortcuts
check "2.0.0.0 installs over it (code $app_rc)" [ "$app_rc" = 0 ]
listing >"$ZIR_WORK/release2.listing"
check "the two releases differ" eval '! cmp -s "$ZIR_WORK/release1.listing" "$ZIR_WORK/release2.listing"'
entry1=$(zir_reg_value InstallLocation)

echo "-- a file held by another program in the middle of the update: back to 1.0.0.0"
restore_release1
start_server
cp "$holder" "$ZIR_E/holder.exe"
(exec wine 'E:\holder.exe' 'D:\tavrin\KTCoreClient\plugin.dll') >"$ZIR_WORK/holder.out" 2>/dev/null &
holder_pid=$!
zir_pids="$zir_pids $holder_pid"
i=0
until grep -q holding "$ZIR_WORK/holder.out" 2>/dev/null || [ $i -ge $((kHoldWaitS * 10)) ]; do sleep 0.1; i=$((i + 1)); done
check "the library is held" grep -q holding "$ZIR_WORK/holder.out"
run "$kRunWaitS" /S /drive=D /noshortcuts
check "the update fails with code 13 (got $app_rc)" [ "$app_rc" = 13 ]
check "the installation is 1.0.0.0 byte for byte" same_as "$ZIR_WORK/release1.listing"
[ -s "$ZIR_WORK/listing.diff" ] && head -20 "$ZIR_WORK/listing.diff"
check "the uninstall entry is unchanged" \
  eval '[ "$(zir_reg_value DisplayVersion)" = 1.0.0.0 ] && [ "$(zir_reg_value InstallLocation)" = "$entry1" ]'
check "the server runs again, from its 1.0.0.0 file" \
  eval '[ -n "$(server_pids)" ] && grep -q version=1.0.0.0 "$inst/服务端/KTCoreServer.run"'
log=$(run_log)
check "the log names the held file" grep -q 'failed: placement: .*plugin.dll' <<<"$log"
check "the log says what the rollback did" grep -Eq 'rolled back: [1-9][0-9]* restored, [0-9]+ removed$' <<<"$log"
check "the log names the program started again" grep -q 'started again: .*KTCoreServer.exe' <<<"$log"
zir_stop_pid "$holder_pid"

# kill_at <linux path below the installation> <restart: unattended|page>:
# starts the update, ends every Wine program the moment the path exists,
# then starts the installer again with the server gone, unattended (the run
# then fails for want of a list) or with its page (closed once the start-up
# has recovered).
kill_at() {
  local point=$1 mode=$2
  restore_release1
  start_server
  zir_new_installer update "$url" 'num=3\r\n'
  zir_start_app /S /drive=D /noshortcuts
  local i=0
  until [ -e "$inst/$point" ] || [ $i -ge $((kKillPointWaitS * 200)) ] || ! kill -0 "$app_pid" 2>/dev/null; do
    sleep 0.005
    i=$((i + 1))
  done
  check "the update reached $point" [ -e "$inst/$point" ]
  kill_wine
  zir_wait_exit 30
  zir_new_installer recover "$gone" 'num=3\r\n'
  if [ "$mode" = page ]; then
    zir_start_app
    i=0
    until grep -q 'interrupted install recovered' <<<"$(run_log)" || [ $i -ge $((kFailWaitS * 10)) ]; do
      sleep 0.1
      i=$((i + 1))
    done
    kill_wine
    zir_wait_exit 30
  else
    run "$kFailWaitS" /S /drive=D
    check "the unattended restart ends with code 10, no list (got $app_rc)" [ "$app_rc" = 10 ]
  fi
  local which=""
  same_as "$ZIR_WORK/release1.listing" && which=1.0.0.0
  same_as "$ZIR_WORK/release2.listing" && which=2.0.0.0
  check "wholly one release ($which)" [ -n "$which" ]
  [ -z "$which" ] && diff <(listing) "$ZIR_WORK/release1.listing" | head -20
  check "the uninstall entry names the same release" [ "$(zir_reg_value DisplayVersion)" = "${which:-none}" ]
  check "no journal is left" [ ! -e "$inst/install.journal" ]
  check "the $mode start-up's log has the recovery" \
    grep -q 'interrupted install recovered: D:\\tavrin\\' <<<"$(run_log)"
}

echo "-- killed after the running server was replaced; started again unattended"
kill_at "服务端/KTCoreServer.exe.bak" unattended
echo "-- killed while the nested archive unpacks; started again unattended"
kill_at "plugins/tools.unpacking" unattended
echo "-- killed after the nested archive was swapped in; started again with the page"
kill_at "plugins/tools.old" page

echo "-- /repair: a file rotted with its size and time kept is put back"
kill_wine
zir_new_installer repair "$url" 'num=3\r\n'
run "$kRunWaitS" /S /drive=D /noshortcuts
check "2.0.0.0 installs (code $app_rc)" [ "$app_rc" = 0 ]
console="$inst/控制台/KTCoreConsole.exe"
good=$(md5sum <"$console")
python3 - "$console" <<'PY'
import os, sys
path = sys.argv[1]
st = os.stat(path)
with open(path, "r+b") as f:
    f.seek(200)
    f.write(b"ROT")
os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
PY
check "the file rotted" [ "$(md5sum <"$console")" != "$good" ]
run "$kRunWaitS" /S /drive=D /noshortcuts /repair
check "the repair run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
check "the file is put back" [ "$(md5sum <"$console")" = "$good" ]
check "the log says every file was hashed" grep -q 'repair: every installed file is hashed' <<<"$(run_log)"

zir_stop_all
echo "-- rollback e2e: $failures failure(s)"
[ $failures = 0 ]
