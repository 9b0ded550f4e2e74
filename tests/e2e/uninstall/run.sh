#!/bin/bash
# End-to-end suite of the uninstaller: ZIRadazev.exe under Wine + Xvfb with
# an installation of the platform on the sandbox's fixed disk D:, driven by
# real clicks (xdotool) on its page and checked through the files, the
# registry and the processes it leaves.
#
#   - a real installation of the sample platform, then its "Uninstall.lnk"
#     (after-install.sh, in a Wine prefix of its own);
#   - the same on a stand-in installation (from_inside, on request), and
#     from an installer outside the folder, which sees the folder go before
#     its countdown ends;
#   - closing the window during the removal ends it and keeps the entry;
#   - a file in use keeps the entry; once it is let go, the removal at exit
#     takes the folder and then the entry;
#   - every refused "InstallLocation" leaves the disk and the entry alone.
#
# Every program it starts is ended by its id; the harness ends the wineserver.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
: "${ZIR_BUILD:=$root/build}"
export ZIR_BUILD
if [ -z "${DISPLAY:-}" ]; then
  exec "$root/tests/harness/with-xvfb.sh" "$0" "$@"
fi
. "$root/tests/harness/env.sh"
"$root/tests/harness/prefix.sh"

exe="$ZIR_BUILD/ZIRadazev.exe"
waiter="$ZIR_BUILD/tests/uninstall/uninstall_test_waiter.exe"
probe_js="$root/tests/e2e/shell/page_probe.js"
for need in "$exe" "$waiter" "$probe_js"; do
  [ -f "$need" ] || { echo "uninstall e2e: $need is missing (make BUILD=... windows)"; exit 1; }
done

# Waits are generous: a 2-core CI machine starts Wine and the browser slowly.
kWindowWaitS=90
kMessageWaitS=90
kExitWaitS=60
kDeferredRemovalWaitS=45
kProcessGoneWaitS=30
kDeadServer="https://127.0.0.1:9/"
kEntryKey='HKCU\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\tavrin'
kEntryKeyLong='HKEY_CURRENT_USER\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\tavrin'

D="$ZIR_SANDBOX/d"
platform="$D/tavrin"
runner="$D/e2e-uninstall"
failures=0
app_pid=""
server_pid=""
holder_pid=""

. "$root/tests/e2e/lib.sh"

end_pid() {  # end_pid <pid>: ends a program this suite started, if it still runs
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
  fi
}
cleanup() {
  end_pid "$app_pid"
  end_pid "$server_pid"
  end_pid "$holder_pid"
  rm -rf "$platform" "$runner" "$D/a&b"
  wine reg delete "$kEntryKey" /f >/dev/null 2>&1
}
trap cleanup EXIT

# The prefix's desktop is the shortcuts' folder. A fresh Wine prefix links it
# to the Linux home; this suite's shortcuts stay inside the prefix instead.
desktop="$WINEPREFIX/drive_c/users/${USER:-root}/Desktop"
if [ -L "$desktop" ]; then
  rm -f "$desktop"
  mkdir -p "$desktop"
fi
mkdir -p "$desktop"
server_link="$desktop/Velmora服务端.lnk"
console_link="$desktop/Velmora控制台.lnk"


# write_entry <InstallLocation or "-" for none>: the six values of the entry,
# in one import (every Wine start costs about a second).
write_entry() {
  local location=${1//\\/\\\\}
  {
    printf 'REGEDIT4\r\n\r\n[-%s]\r\n\r\n[%s]\r\n' "$kEntryKeyLong" "$kEntryKeyLong"
    printf '"DisplayIcon"="D:\\\\tavrin\\\\ZIRadazev.exe"\r\n"DisplayName"="Velmora"\r\n'
    [ "$1" != "-" ] && printf '"InstallLocation"="%s"\r\n' "$location"
    printf '"DisplayVersion"="1.0.0.1"\r\n"UninstallString"="D:\\\\tavrin\\\\ZIRadazev.exe -un"\r\n'
    printf '"Publisher"="Velmora"\r\n'
  } >"$D/entry.reg"
  wine regedit /S 'D:\entry.reg' >/dev/null 2>&1
  rm -f "$D/entry.reg"
}
entry_exists() { wine reg query "$kEntryKey" >/dev/null 2>&1; }

# make_installation [without-manifest]: D:\tavrin\ as an installation leaves
# it: the installer's copy, the manifest, the server program, data files,
# the two desktop shortcuts; plus files beside it that must never go.
make_installation() {
  end_pid "$server_pid"
  rm -rf "$platform"
  mkdir -p "$platform/服务端" "$platform/控制台" "$platform/web/static"
  cp "$exe" "$platform/ZIRadazev.exe"
  printf '[server]\r\nv=r\r\n[local]\r\nnum=3\r\nurl=%s\r\n' "$kDeadServer" >"$platform/config.ini"
  printf '{}' >"$platform/md5.update"
  cp "$waiter" "$platform/服务端/KTCoreServer.exe"
  for i in $(seq 1 40); do printf 'data %s' "$i" >"$platform/web/static/file$i.js"; done
  printf 'config' >"$platform/控制台/config.ini"
  printf 'link' >"$server_link"
  printf 'link' >"$console_link"
  mkdir -p "$D/neighbour"
  printf 'must stay' >"$D/neighbour/keep.txt"
  printf 'must stay' >"$D/keep.txt"
  if [ "${1:-}" = without-manifest ]; then
    rm -f "$platform/md5.update" "$platform/ZIRadazev.exe"
  fi
}
neighbours_intact() { [ "$(cat "$D/keep.txt")" = "must stay" ] && [ "$(cat "$D/neighbour/keep.txt")" = "must stay" ]; }

start_server() {  # the platform's server, running from the install folder
  (cd "$platform" && exec wine 'D:\tavrin\服务端\KTCoreServer.exe') >/dev/null 2>&1 &
  server_pid=$!
  sleep 2
}

# start_app <linux folder> <windows path of the exe> [arguments...]
start_app() {
  local dir=$1 program=$2
  shift 2
  devtools_port=$(free_port)
  (cd "$dir" && exec env ZIR_DEVTOOLS_PORT="$devtools_port" wine "$program" "$@") >/dev/null 2>&1 &
  app_pid=$!
}
# An installer outside the install folder, for the cases that keep it.
start_runner() {
  mkdir -p "$runner"
  cp "$exe" "$runner/ZIRadazev.exe"
  printf '[server]\r\nv=r\r\n[local]\r\nnum=3\r\nurl=%s\r\n' "$kDeadServer" >"$runner/config.ini"
  start_app "$runner" 'D:\e2e-uninstall\ZIRadazev.exe' -un
}

wait_gone() {  # wait_gone <seconds> <path>
  local i=0
  while [ -e "$2" ]; do
    [ $i -ge $(($1 * 5)) ] && return 1
    sleep 0.2
    i=$((i + 1))
  done
}
wait_present() {  # wait_present <seconds> <path>
  local i=0
  while [ ! -e "$2" ]; do
    [ $i -ge $(($1 * 5)) ] && return 1
    sleep 0.2
    i=$((i + 1))
  done
}
wait_entry_gone() {  # wait_entry_gone <seconds>
  local i=0
  while entry_exists; do
    [ $i -ge $1 ] && return 1
    sleep 1
    i=$((i + 1))
  done
}
pid_gone() {  # pid_gone <seconds> <pid>
  local i=0
  while kill -0 "$2" 2>/dev/null; do
    [ $i -ge $(($1 * 5)) ] && return 1
    sleep 0.2
    i=$((i + 1))
  done
}
# Programs of this prefix whose command line matches (other builds' Wine
# prefixes run their own tests side by side).
# No Windows program of this suite may remain (the removal commands name the
# folder, the programs run from it).
no_suite_process() {
  local i=0
  while [ -n "$(prefix_pids 'tavrin|e2e-uninstall')" ]; do
    [ $i -ge $((kProcessGoneWaitS * 5)) ] && { ps -o pid,args -p "$(prefix_pids 'tavrin|e2e-uninstall' | tr '\n' ',')0" >&2; return 1; }
    sleep 0.2
    i=$((i + 1))
  done
}

window_of() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1; }
wait_window() {
  local i=0 id=""
  while [ $i -lt $(($1 * 10)) ]; do
    id=$(window_of "$2")
    [ -n "$id" ] && { echo "$id"; return 0; }
    kill -0 "$app_pid" 2>/dev/null || return 1
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}
geometry() { xdotool getwindowgeometry --shell "$1" | awk -F= '/^X=/{x=$2} /^Y=/{y=$2} END{print x, y}'; }
probe() { node --experimental-websocket --no-warnings "$probe_js" "$devtools_port" "$1" 2>/dev/null; }
element_at() {  # element_at <window> <css selector>: "x y" of its centre on the screen
  local at x y ox oy
  at=$(probe "var b=document.querySelector('$2').getBoundingClientRect();return Math.round(b.left+b.width/2)+' '+Math.round(b.top+b.height/2)")
  at=${at//\"/}
  [ -n "$at" ] || return 1
  read -r x y <<<"$at"
  read -r ox oy <<<"$(geometry "$1")"
  echo "$((ox + x)) $((oy + y))"
}
click_element() {  # click_element <window> <css selector>: a real click at its centre
  local at
  at=$(element_at "$1" "$2") || return 1
  xdotool mousemove $at click 1
}
# open_uninstall_form: waits for the window in uninstall form; its id.
open_uninstall_form() {
  local win
  win=$(wait_window $kWindowWaitS "Velmora-卸载") || return 1
  wait_probe "return t" 2 30 >/dev/null || return 1
  echo "$win"
}
message() { probe "return \$('#msg').text()"; }

# ---------------------------------------------------------------------------
case_from_inside() {
  echo "-- uninstall through Uninstall.lnk's command line, from inside the folder"
  make_installation
  write_entry 'D:\tavrin\'
  start_server
  start_app "$platform" 'D:\tavrin\ZIRadazev.exe' -un
  if win=$(open_uninstall_form); then
    pass "the uninstall form opens"
    click_element "$win" "#startInstall"
    wait_probe "return \$('#msg').text().indexOf('卸载完成')==0" true $kMessageWaitS >/dev/null &&
      pass "the page reports 卸载完成" || fail "the page reports 卸载完成 (it shows $(message))"
    check "the installer still runs while it counts down" kill -0 "$app_pid"
    check "the platform's server was ended" pid_gone 10 "$server_pid"
    check "the desktop shortcuts are gone" eval '[ ! -e "$server_link" ] && [ ! -e "$console_link" ]'
    check "the uninstall entry is gone" eval '! entry_exists'
    # Wine's "rd /s" removes nothing of a tree in which one file is in use (the
    # installer's own), where Windows removes all it can: whatever stayed goes
    # with the removal at exit.
    left=$(cd "$platform" 2>/dev/null && find . -mindepth 1 | wc -l)
    echo "    entries left for the removal at exit: $left"
    wait_app_exit $kExitWaitS
    check "the countdown closes the installer with code 0 (got $rc)" [ "$rc" = 0 ]
    check "the removal at exit deletes the rest, the installer included" wait_gone $kDeferredRemovalWaitS "$platform"
    check "the folders beside it are untouched" neighbours_intact
    check "no process of the suite remains" no_suite_process
  else
    fail "the uninstall form opens"
  fi
  end_pid "$app_pid"
  end_pid "$server_pid"
}

# ---------------------------------------------------------------------------
case_from_outside() {
  echo "-- uninstall by an installer outside the folder"
  make_installation
  write_entry 'D:\tavrin\'
  start_server
  start_runner
  if win=$(open_uninstall_form); then
    click_element "$win" "#startInstall"
    wait_probe "return \$('#msg').text().indexOf('卸载完成')==0" true $kMessageWaitS >/dev/null &&
      pass "the page reports 卸载完成" || fail "the page reports 卸载完成 (it shows $(message))"
    check "the folder is gone before the countdown ends" [ ! -e "$platform" ]
    check "the progress bar is full" [ "$(probe "return \$('.nowBar').width()")" = 600 ]
    check "the uninstall entry is gone" eval '! entry_exists'
    check "the platform's server was ended" pid_gone 10 "$server_pid"
    wait_app_exit $kExitWaitS
    check "the countdown closes the installer with code 0 (got $rc)" [ "$rc" = 0 ]
    check "the installer outside the folder stays" [ -e "$runner/ZIRadazev.exe" ]
    check "the folders beside it are untouched" neighbours_intact
    # The removal started at exit pauses first: let it end before the next
    # case puts a new installation in its way.
    check "no process of the suite remains" no_suite_process
  else
    fail "the uninstall form opens"
  fi
  end_pid "$app_pid"
  end_pid "$server_pid"
}

# ---------------------------------------------------------------------------
case_closing() {
  echo "-- closing the window during the removal"
  make_installation
  write_entry 'D:\tavrin\'
  start_runner
  if win=$(open_uninstall_form); then
    # The close button is found first, so that the close follows the start
    # of the removal by about a second: well inside the command's pause of
    # three seconds, however slow the machine.
    close_at=$(element_at "$win" ".suo")
    click_element "$win" "#startInstall"
    sleep 1
    xdotool mousemove $close_at click 1
    wait_app_exit $kExitWaitS
    check "the close button ends the installer with code 0 (got $rc)" [ "$rc" = 0 ]
    check "the uninstall entry stays" entry_exists
    check "no removal command remains" no_suite_process
    sleep 5
    check "the manifest is still there after the pause had run out" [ -e "$platform/md5.update" ]
    check "nothing removed the folder after the exit" [ -e "$platform/web/static/file40.js" ]
  else
    fail "the uninstall form opens"
  fi
  end_pid "$app_pid"
}

# ---------------------------------------------------------------------------
case_in_use() {
  echo "-- a file in use keeps the entry until the removal at exit has taken the folder"
  make_installation
  write_entry 'D:\tavrin\'
  # Held open from outside the folder, so the uninstaller does not end it.
  mkdir -p "$runner"
  cp "$waiter" "$runner/holder.exe"
  rm -f "$runner/holder.ready"
  (cd "$runner" && exec wine 'D:\e2e-uninstall\holder.exe' 'D:\tavrin\web\static\file1.js' \
    'D:\e2e-uninstall\holder.ready') >/dev/null 2>&1 &
  holder_pid=$!
  wait_present $kWindowWaitS "$runner/holder.ready" || fail "the holder opens the file"
  start_runner
  if win=$(open_uninstall_form); then
    close_at=$(element_at "$win" ".suo")
    click_element "$win" "#startInstall"
    wait_probe "return \$('#msg').text().indexOf('卸载未完成:部分文件被占用')==0" true $kMessageWaitS >/dev/null &&
      pass "the page reports 卸载未完成:部分文件被占用" || fail "the page reports 卸载未完成 (it shows $(message))"
    check "the entry stays while the file is in use" entry_exists
    end_pid "$holder_pid"
    xdotool mousemove $close_at click 1
    wait_app_exit $kExitWaitS
    check "the close button ends the installer with code 0 (got $rc)" [ "$rc" = 0 ]
    check "the removal at exit takes the folder" wait_gone $kDeferredRemovalWaitS "$platform"
    check "and then the entry" wait_entry_gone $kDeferredRemovalWaitS
    check "the folders beside it are untouched" neighbours_intact
    check "no process of the suite remains" no_suite_process
  else
    fail "the uninstall form opens"
  fi
  end_pid "$app_pid"
  end_pid "$holder_pid"
}

# ---------------------------------------------------------------------------
case_refusals() {
  echo "-- refused install locations leave everything alone"
  mkdir -p "$D/a&b/tavrin"
  printf '{}' >"$D/a&b/tavrin/md5.update"
  refusal - full "未卸载:找不到安装位置"
  refusal 'D:\' full "未卸载:安装位置不安全"
  refusal 'D:\a&b\tavrin\' full "未卸载:安装位置不安全"
  refusal 'D:\tavrin\' without-manifest "未卸载:安装位置中没有本平台"
}

refusal() {  # refusal <InstallLocation or -> <installation kind> <expected message>
  make_installation "$2"
  write_entry "$1"
  start_server
  start_runner
  if win=$(open_uninstall_form); then
    click_element "$win" "#startInstall"
    wait_probe "return \$('#msg').text().indexOf('$3')==0" true $kMessageWaitS >/dev/null &&
      pass "'$1': the page says $3" || fail "'$1': the page says $3 (it shows $(message))"
    wait_app_exit $kExitWaitS
    check "'$1': the countdown still closes the installer (code $rc)" [ "$rc" = 0 ]
    check "'$1': the entry stays" entry_exists
    check "'$1': the platform's server runs on" kill -0 "$server_pid"
    check "'$1': the shortcuts stay" [ -e "$server_link" ]
    check "'$1': the folder stays" [ -e "$platform/web/static/file40.js" ]
    check "'$1': the folder named by the entry stays" [ -e "$D/a&b/tavrin/md5.update" ]
    check "'$1': the folders beside it are untouched" neighbours_intact
  else
    fail "'$1': the uninstall form opens"
  fi
  end_pid "$app_pid"
  end_pid "$server_pid"
}
# A real installation first, in a prefix of its own.
case_after_install() {
  echo "-- a real installation of the sample platform, then its Uninstall.lnk"
  "$here/after-install.sh" || failures=$((failures + 1))
}

# ZIR_E2E_CASES="closing refusals" runs only those cases. The stand-in
# installation run from inside (from_inside) repeats what after_install shows
# with the real one, so it runs only when asked for.
for c in ${ZIR_E2E_CASES:-after_install from_outside closing in_use refusals}; do
  "case_$c"
done
check "no process of the suite remains" no_suite_process

if [ $failures -gt 0 ]; then
  echo "uninstall e2e: $failures check(s) failed"
  exit 1
fi
echo "uninstall e2e: all checks passed"
