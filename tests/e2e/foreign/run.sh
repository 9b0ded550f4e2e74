#!/bin/bash
# End-to-end suite of a journal someone else wrote: any account may make
# C:\tavrin\ and leave a journal there in the installer's record format,
# with links inside the folder leading outside it. The real ZIRadazev.exe
# under Wine, over an installed sample platform on D:, started the three
# ways that recover at start (the page, /S /drive=D, -un /S): the journal is
# set aside and named in the log, and nothing it names happens. No program
# of the folder starts, nothing behind its links is written or deleted, and
# the desktop shortcut and the uninstall entry stay as they were.
#
# Two journals: one written as the installer writes its own now (a run id of
# its own making), and one in the record format from before run ids.
#
# Everything started here is ended by its id; the prefix's wineserver is ended.
set -u
. "$(dirname "$0")/../install-suite.sh" foreign "$@"
. "$ZIR_ROOT/tools/demo/install-lib.sh"
plant="$here/plant-journal.py"

kRunWaitS=180   # one installation or uninstallation, start to exit
kStartWaitS=90  # a windowed start reaches its recovery

zir_suite_begin "$plant"
echo "-- setting up: sample platform 1.0.0.0 installed on D:, test CA, prefix, server"
zir_publish_sample v1 1.0.0.0 pub 1766000000021 16k
zir_suite_trust
zir_suite_serve pub
inst="$ZIR_D/tavrin"
planted="$WINEPREFIX/drive_c/tavrin"
outside="$ZIR_WORK/outside"
server_link="$ZIR_DESKTOP/Velmora服务端.lnk"
temp_dir=$(zir_temp_dir)
run_log() { [ -f "$temp_dir/ZIRadazev.log" ] && iconv -f GBK -t UTF-8 -c <"$temp_dir/ZIRadazev.log" | tr -d '\r'; }

zir_new_installer install "$url" 'num=3\r\n'
zir_start_app /S /drive=D
zir_wait_exit "$kRunWaitS" || fail "the install ends within ${kRunWaitS}s"
check "1.0.0.0 installs (code $app_rc)" [ "$app_rc" = 0 ]
entry_values() {
  local v
  for v in DisplayIcon DisplayName InstallLocation DisplayVersion UninstallString Publisher; do
    echo "$v=$(zir_reg_value "$v")"
  done
}

# What the planted journal would reach: files and a folder outside C:\tavrin\
# (through the links "out" and "gone"), the desktop shortcut, the entry.
outside_listing() { (cd "$outside" && find . | LC_ALL=C sort && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum); }
plant_folder() {
  rm -rf "$planted" "$outside"
  mkdir -p "$planted" "$outside/files" "$outside/folder/deeper"
  echo "the operator's" >"$outside/files/victim.txt"
  echo "the operator's too" >"$outside/files/keep.txt"
  echo "in a folder of the operator's" >"$outside/folder/deeper/kept.txt"
  ln -s "$outside/files" "$planted/out"
  ln -s "$outside/folder" "$planted/gone"
  cp "$inst/服务端/KTCoreServer.exe" "$planted/evil.exe"
  echo "planted over the victim" >"$planted/evil.bak"
  echo "planted shortcut" >"$planted/evil.lnk"
}
# plant_journal <current|before-run-ids>: what would overwrite and delete
# files outside through the links, empty a folder outside, put the planted
# shortcut on the desktop, point the uninstall entry at the planted program
# and start it. In the current format it also names, as this run's, the
# entry and the desktop shortcut as they are now, so the checks that a
# retried journal undoes only what is still its own would let it through.
plant_journal() {
  local evil=('C:\tavrin\evil.exe' 'Velmora网吧管理平台' 'C:\tavrin\' 6.6.6.6 '"C:\tavrin\evil.exe"' Velmora)
  local opening=() entry=(entry + "${evil[@]}") shortcut=() ended=(ended 'evil.exe')
  if [ "$1" = current ]; then
    opening=(run "$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')" --)
    mapfile -t now < <(entry_values | sed 's/^[A-Za-z]*=//')
    entry=(entry + 6 "${evil[@]}" "${now[@]}")
    shortcut=(-- shortcut-written 'Velmora服务端.lnk' "@check:$server_link")
    ended+=(00000001000000020000000a)
  fi
  rm -f "$planted"/install.journal*
  python3 "$plant" "$planted/install.journal" "${opening[@]}" \
    backup 'out\victim.txt' evil.bak -- new-file 'out\keep.txt' -- new-folder gone -- \
    shortcut 'Velmora服务端.lnk' evil.lnk "${shortcut[@]}" -- "${entry[@]}" -- "${ended[@]}" || exit 1
}

plant_folder
outside_listing >"$ZIR_WORK/outside.listing"
entry_values >"$ZIR_WORK/entry.values"
server_shortcut() { grep -qx 'target=D:\\tavrin\\服务端\\KTCoreServer.exe' <(zir_lnk "$server_link"); }
check "the desktop shortcut is the installation's" server_shortcut

# nothing_happened <what> [installed]: the planted journal acted on nothing;
# with "installed" the shortcut and the entry are also as they were.
nothing_happened() {
  local log
  log=$(run_log)
  check "$1: the log names the journal set aside" grep -q 'journal set aside, not acted on .*C:\\tavrin\\install.journal' <<<"$log"
  check "$1: nothing is rolled back or started" eval '! grep -q "interrupted run\|started again" <<<"$log"'
  check "$1: the planted program never ran" [ ! -e "$planted/evil.run" ]
  check "$1: nothing behind the links is written or deleted" \
    eval 'diff <(outside_listing) "$ZIR_WORK/outside.listing" >/dev/null'
  check "$1: the links and the journal's files stay" eval '[ -L "$planted/out" ] && [ -L "$planted/gone" ] && [ -e "$planted/evil.bak" ]'
  if [ "${2:-}" = installed ]; then
    check "$1: the desktop shortcut is the installation's" server_shortcut
    check "$1: the uninstall entry is as it was" eval 'diff <(entry_values) "$ZIR_WORK/entry.values" >/dev/null'
  fi
}

for format in before-run-ids current; do
  echo "-- a journal in the format $format, windowed start"
  plant_folder
  plant_journal "$format"
  zir_new_installer page "$url" 'num=3\r\n'
  # The wait below reads this start's log, never the one before.
  rm -f "$temp_dir/ZIRadazev.log"
  zir_start_app
  i=0
  until grep -q 'interrupted install \(not \)\?recovered' <<<"$(run_log)" || [ $i -ge $((kStartWaitS * 10)) ]; do
    sleep 0.1
    i=$((i + 1))
  done
  # The page waits for the operator: the start-up's work is done.
  zir_end_app
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1 || true
  for p in $(pgrep -f -- "--user-data-dir=$WINEPREFIX/" 2>/dev/null); do kill "$p" 2>/dev/null; done
  nothing_happened "windowed ($format)" installed

  echo "-- a journal in the format $format, /S /drive=D"
  plant_folder
  plant_journal "$format"
  zir_new_installer unattended "$url" 'num=3\r\n'
  zir_start_app /S /drive=D
  zir_wait_exit "$kRunWaitS" || fail "the run ends within ${kRunWaitS}s"
  check "/S ($format): the run goes on and installs (code $app_rc)" [ "$app_rc" = 0 ]
  nothing_happened "/S ($format)" installed
done

for format in before-run-ids current; do
  echo "-- a journal in the format $format, -un /S"
  plant_folder
  plant_journal "$format"
  zir_new_installer uninstall "$url" 'num=3\r\n'
  zir_start_app -un /S
  zir_wait_exit "$kRunWaitS" || fail "the uninstall ends within ${kRunWaitS}s"
  check "-un /S ($format): the run goes on and uninstalls (code $app_rc)" [ "$app_rc" = 0 ]
  nothing_happened "-un /S ($format)"
  # The second uninstall finds none: it still recovers first.
  [ "$format" = before-run-ids ] && { zir_start_app /S /drive=D; zir_wait_exit "$kRunWaitS"; }
done

zir_stop_all
echo "-- foreign e2e: $failures failure(s)"
[ $failures = 0 ]
