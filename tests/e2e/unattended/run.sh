#!/bin/bash
# End-to-end suite of the unattended mode: the real ZIRadazev.exe under Wine
# with /S, no window and no web engine, installing the published sample
# platform from the fault-injecting test server over HTTPS and uninstalling it
# again, each run judged by its exit code, the disk, the registry and the
# install log (ZIRadazev.log in the prefix's temporary folder, copied into the
# installation).
#
# Everything started here is ended by its id; the prefix's wineserver is ended.
set -u
. "$(dirname "$0")/../install-suite.sh" unattended "$@"
. "$ZIR_ROOT/tools/demo/install-lib.sh"

kRunWaitS=180      # one installation, start to exit
kFailWaitS=90      # three list attempts 3 s apart, plus start-up
kQuickWaitS=60     # a run refused before any transfer
kRemovalWaitS=60   # the deferred removal after the uninstaller ended

plant_marker="$ZIR_BUILD/tests/base/plant_marker.dll"
zir_suite_begin "$plant_marker"
echo "-- setting up: sample platform, test CA, prefix, server"
zir_publish_sample v1 1.0.0.0 pub 1766000000021 8k
zir_suite_trust
zir_suite_serve pub
inst="$ZIR_D/tavrin"
temp_dir=$(zir_temp_dir)
[ -d "$temp_dir" ] || { echo "cannot find the prefix's temporary folder ($temp_dir)"; exit 1; }
temp_log() { [ -f "$temp_dir/ZIRadazev$1.log" ] && echo "$temp_dir/ZIRadazev$1.log"; }
log_text() { [ -n "$1" ] && [ -f "$1" ] && iconv -f GBK -t UTF-8 -c <"$1" | tr -d '\r'; }
fault() { curl -s -o /dev/null --cacert "$ZIR_WORK/tls/ca.pem" "${url}_/fault?path=$1&$2"; }

# run <seconds> <arguments...>: the installer in app_dir with these arguments
# until it ends; sets app_rc.
run() {
  local wait=$1
  shift
  zir_start_app "$@"
  zir_wait_exit "$wait" || fail "the unattended run ends within ${wait}s"
}
no_window_no_engine() {
  [ ! -e "$app_dir/node.dll" ] && [ -z "$(xdotool search --name Velmora 2>/dev/null)" ]
}
# run_traced <trace> <seconds> <arguments...>: run, with Wine's trace of the
# DLLs loaded (each line led by its process id) in <trace>.
run_traced() {
  local trace=$1 wait=$2
  shift 2
  (cd "$app_dir" && exec env WINEDEBUG=-all,+pid,+loaddll wine "$app_win" "$@") >/dev/null 2>"$trace" &
  app_pid=$!
  zir_wait_exit "$wait" || fail "the unattended run ends within ${wait}s"
}
# display_driver_late <trace>: in the installer's own process Wine's display
# driver (winex11.drv, with X11 and the fonts: ~5 MiB) is loaded only after
# 7-zip32.dll, the first volume's extraction; a run that shows no window must
# not hold it for the whole download.
display_driver_late() {
  awk -F: '
    / Loaded L".*ZIRadazev\.exe" at / && pid == "" { pid = $1 }
    pid == "" || $1 != pid { next }
    / Loaded L".*7-zip32\.dll" at / && !archiver { archiver = NR }
    / Loaded L".*winex11\.drv" at / && !driver { driver = NR }
    END { exit !(archiver && (!driver || driver > archiver)) }' "$1"
}

# ---------------------------------------------------------------------------
echo "-- a command line that is not understood: code 1, the usage, nothing installed"
zir_new_installer bad "$url" 'num=3\r\n'
for args in "/S /drive=DE" "/S /drive=D /quiet" "-un /S /drive=D" "/S /?" "/S /help" "/S /log="; do
  # shellcheck disable=SC2086
  run "$kQuickWaitS" $args
  check "'$args' ends with code 1 (got $app_rc)" [ "$app_rc" = 1 ]
done
log=$(log_text "$(temp_log "")")
check "the log gives the reason and the usage" \
  eval 'grep -q "command line not understood: /S /log=" <<<"$log" && grep -q "Usage:" <<<"$log"'
# The reason and the usage reach the console (here: the standard error) of
# whoever started the run.
(cd "$app_dir" && exec wine "$app_win" /S /bogus) >/dev/null 2>"$ZIR_WORK/usage.txt"
rc=$?
check "'/S /bogus' ends with code 1 (got $rc)" [ "$rc" = 1 ]
check "the starter's console has the reason and the usage" \
  eval 'grep -q "command line not understood: /S /bogus" "$ZIR_WORK/usage.txt" && grep -q "/S \[/drive=D\]" "$ZIR_WORK/usage.txt"'
check "nothing was installed" [ ! -e "$inst" ]

# System DLL names planted beside the installer (a download folder): Wine is
# told to prefer such files, as Windows does for DLLs that are not KnownDLLs.
plant_system_dlls() {
  local name
  for name in crypt32.dll bcrypt.dll windowscodecs.dll; do cp "$plant_marker" "$app_dir/$name"; done
}
plants_that_ran() { ls "$app_dir" | grep '\.loaded$' | tr '\n' ' '; }
planted_overrides="mscoree,mshtml=;crypt32,bcrypt,windowscodecs=n,b"

echo "-- the list fails three times: code 10, the reason in the log (planted system DLLs beside it)"
fault /r/setup.update "status=500"
zir_new_installer list-fails "$url" 'num=3\r\ndebug=1\r\n'
plant_system_dlls
WINEDLLOVERRIDES=$planted_overrides run "$kFailWaitS" /S /drive=D
check "the run ends with code 10 (got $app_rc)" [ "$app_rc" = 10 ]
check "no planted DLL ran inside the installer (ran: $(plants_that_ran))" [ -z "$(plants_that_ran)" ]
check "nothing was installed" eval '[ ! -e "$inst" ] && [ -z "$(zir_reg_value InstallLocation)" ]'
check "no window, no web engine" no_window_no_engine
log=$(log_text "$(temp_log "")")
check "the log has the three list requests with their status, query removed" \
  [ "$(grep -c "http: GET ${url}r/setup.update -> status 500, 0 bytes, [0-9]* ms (failed)\$" <<<"$log")" = 3 ]
check "the log names the failure and its reason" \
  grep -q "failed: package list: package list request failed: ${url}r/setup.update (HTTP 500)\$" <<<"$log"
check "the log says the self-update check was skipped" grep -q "self-update check is skipped" <<<"$log"
check "the log says the build carries the test publisher key" grep -q "publisher key: test publisher key" <<<"$log"
check "the log ends with the summary and the exit code" \
  eval 'grep -q "summary: install failed (package list) after" <<<"$log" && [ "$(tail -1 <<<"$log" | cut -d" " -f3-)" = "exit code 10" ]'
check "no ?t= query reached the log" eval '! grep -q "?t=" <<<"$log"'
fault /r/setup.update "clear=1"

echo "-- a drive the installer does not offer: code 14"
zir_new_installer drive "$url" 'num=3\r\n'
run "$kQuickWaitS" /S /drive=Q
check "the run ends with code 14 (got $app_rc)" [ "$app_rc" = 14 ]
check "the log says why" grep -q "failed: drive not offered: drive not offered for the installation failed: Q:" \
  <<<"$(log_text "$(temp_log "")")"
check "the list failure's log is kept as ZIRadazev.1.log" grep -q "exit code 10" <<<"$(log_text "$(temp_log .1)")"
run "$kQuickWaitS" /S /drive=Q "/log=D:\\chosen.log"
check "/log=PATH writes the log there" grep -q "drive not offered for the installation failed: Q:" <<<"$(log_text "$ZIR_D/chosen.log")"
run "$kQuickWaitS" /S
check "/S with nothing installed and no drive ends with code 14 (got $app_rc)" [ "$app_rc" = 14 ]
check "the log says why" grep -q "no /drive given and no installation to update" <<<"$(log_text "$(temp_log "")")"

echo "-- a complete unattended install without desktop shortcuts, over a line that drops and stalls: code 0"
# Volume 2 breaks off after its first bytes, volume 3 sends its headers and
# then nothing: the drop is resumed at once, the stall given up in seconds.
fault /r/1766000000021_setup.7z.002 "drop=4000&count=1"
fault /r/1766000000021_setup.7z.003 "stall=120&count=1"
zir_new_installer fresh "$url" 'num=0\r\n'
run_traced "$ZIR_WORK/fresh.loaddll" "$kRunWaitS" /S /drive=D /noshortcuts
fault /r/1766000000021_setup.7z.002 "clear=1"
fault /r/1766000000021_setup.7z.003 "clear=1"
check "the run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
for f in "服务端/KTCoreServer.exe" "控制台/KTCoreConsole.exe" WebService/nginx.exe md5.update ZIRadazev.exe Uninstall.lnk \
  plugins/tools/readme.txt ZIRadazev.log; do
  check "installed: $f" [ -f "$inst/$f" ]
done
check "InstallLocation is D:\\tavrin\\" [ "$(zir_reg_value InstallLocation)" = 'D:\tavrin\' ]
check "no desktop shortcut" [ -z "$(ls "$ZIR_DESKTOP"/*.lnk 2>/dev/null)" ]
check "no window, no web engine" no_window_no_engine
check "the display driver was not loaded before the extraction" display_driver_late "$ZIR_WORK/fresh.loaddll"
check "the self-update's start counter was left alone" grep -q '^num=0' <(tr -d '\r' <"$app_dir/config.ini")
log=$(log_text "$inst/ZIRadazev.log")
for phase in "fetching the package list" "downloading volume 1 of" "extracting" "placing files" \
  "publishing web files" "installed"; do
  check "the log has the phase: $phase" grep -q "phase: $phase" <<<"$log"
done
check "each volume's transfer is in the log" \
  grep -q "http: GET ${url}r/1766000000021_setup.7z.001 -> status 200, [1-9][0-9]* bytes" <<<"$log"
check "the placement is counted: all placed, none failed" \
  grep -Eq "[0-9] placement: [1-9][0-9]* placed, 0 unchanged, 0 failed\$" <<<"$log"
check "the summary says done, with the command line and the installed stamps" \
  grep -q "summary: install done after .*; command line: .*ZIRadazev.exe.* /S /drive=D /noshortcuts; installed: none -> 1766000000021\$" <<<"$log"
# asked_again <volume> <seconds> <start|end>: the volume's first GET failed,
# and the next one began within <seconds> of the failed one's start (or
# end), from their log lines ("<date> <time> http: GET <url> -> status N,
# B bytes, T ms[ (failed[: libcurl's words])]", written as each exchange ends).
asked_again() {
  python3 /dev/fd/3 "$@" <<<"$log" 3<<'PY'
import datetime, re, sys
volume, within, since = sys.argv[1], float(sys.argv[2]), sys.argv[3]
gets, lines = [], []
for line in sys.stdin:
    m = re.match(r"(\S+ \S+) http: GET \S+_setup\.7z\.%s -> .*?, (\d+) ms( \(failed(?::.*)?\))?$" % volume, line)
    if m:
        end = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
        gets.append((end - int(m.group(2)) / 1000.0, end, bool(m.group(3))))
    if re.search(r"_setup\.7z\.%s\b" % volume, line):
        lines.append("      " + line.rstrip())
if len(gets) < 2 or not gets[0][2] or gets[-1][2]:
    sys.exit("volume %s: %s\n%s" % (volume, gets, "\n".join(lines)))
gap = gets[1][0] - (gets[0][0] if since == "start" else gets[0][1])
print("    volume %s asked again %.1f s after its failed attempt's %s" % (volume, gap, since))
if gap > within:
    print("\n".join(lines))  # what the log says of the volume, for the failure
sys.exit(0 if gap <= within else 1)
PY
}
check "the dropped volume 2 was resumed within 5 s" asked_again 002 5 end
check "the stalled volume 3 was asked again within 15 s" asked_again 003 15 start

echo "-- the same install again without /drive, a dead server named first: the installation on D: is updated"
zir_new_installer again "https://127.0.0.1:1/;$url" 'num=3\r\n'
run "$kRunWaitS" /S
check "the run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
log=$(log_text "$inst/ZIRadazev.log")
check "the placement is counted: none placed, all unchanged" \
  grep -Eq "[0-9] placement: 0 placed, [1-9][0-9]* unchanged, 0 failed\$" <<<"$log"
check "the log names both servers in order" grep -q "servers, in order: https://127.0.0.1:1/;${url} " <<<"$log"
check "the dead server was asked once, its failure in libcurl's words" \
  [ "$(grep -c "http: GET https://127.0.0.1:1/r/setup.update -> status 0, .*(failed: Couldn't connect to server (CURLcode 7))\$" <<<"$log")" = 1 ]
check "the log says the second server serves" grep -q "server: ${url} serves\$" <<<"$log"
check "nothing else was asked of the dead server" [ "$(grep -c "http: GET https://127.0.0.1:1/" <<<"$log")" = 1 ]

echo "-- /drive=E while the platform is installed on D:: code 18, nothing changed"
d_index=$(md5sum <"$inst/placed.index")
zir_new_installer second "$url" 'num=3\r\n'
run "$kQuickWaitS" /S /drive=E
check "the run ends with code 18 (got $app_rc)" [ "$app_rc" = 18 ]
check "no installation was made on E:" [ ! -e "$ZIR_E/tavrin" ]
check "the installation on D: is as it was" [ "$(md5sum <"$inst/placed.index")" = "$d_index" ]
check "the entry still names D:\\tavrin\\" [ "$(zir_reg_value InstallLocation)" = 'D:\tavrin\' ]
check "the log names the installation" grep -q "installed elsewhere: .*failed: D:.tavrin" <<<"$(log_text "$(temp_log "")")"

echo "-- an older signed list (a mirror replaying a release): code 16 before any volume, nothing changed"
"$publish" build $(zir_sign_option) --source "$ZIR_WORK/v1/platform" --rules "$ZIR_ROOT/samples/platform.rules" \
  --out "$ZIR_WORK/pub-old" --time 1766000000020 --volume-size 16k >/dev/null || exit 1
mv "$ZIR_WORK/www/r" "$ZIR_WORK/www/r-current"
cp -R "$ZIR_WORK/pub-old/r" "$ZIR_WORK/www/r"
record=$(cat "$inst/installed.release")
server_md5=$(md5sum <"$inst/服务端/KTCoreServer.exe")
zir_new_installer older "$url" 'num=3\r\n'
run "$kQuickWaitS" /S /drive=D
check "the run ends with code 16 (got $app_rc)" [ "$app_rc" = 16 ]
log=$(log_text "$(temp_log "")")
check "the log names both stamps" \
  grep -q "failed: older than the installed release: package list older than the installed release failed: list 1766000000020, installed 1766000000021" <<<"$log"
check "no volume was asked for" eval '! grep -q "http: GET ${url}r/1766000000020_setup.7z" <<<"$log"'
check "the installed release is still 1766000000021 of channel r" [ "$(cat "$inst/installed.release")" = "$record" ]
check "the installed server is unchanged" [ "$(md5sum <"$inst/服务端/KTCoreServer.exe")" = "$server_md5" ]

echo "-- a signed list past its expiry (a server freezing the café on it): code 17 before any volume"
rm -rf "$ZIR_WORK/www/r"
mkdir "$ZIR_WORK/www/r"
sed 's/^{"time":"1766000000021"/{"time":"1766000000021","expires":"1000"/' "$ZIR_WORK/www/r-current/setup.update" \
  >"$ZIR_WORK/www/r/setup.update"
zir_sign "$ZIR_WORK/www/r/setup.update" || exit 1
zir_new_installer expired "$url" 'num=3\r\n'
run "$kQuickWaitS" /S /drive=D
check "the run ends with code 17 (got $app_rc)" [ "$app_rc" = 17 ]
log=$(log_text "$(temp_log "")")
check "the log names the expiry and the local clock" \
  grep -q "package list expired failed: expires 1000 (1970-01-01 00:00:01 UTC), local clock [0-9]* (" <<<"$log"
check "no volume was asked for" eval '! grep -q "http: GET ${url}r/1766000000021_setup.7z" <<<"$log"'
rm -rf "$ZIR_WORK/www/r"
mv "$ZIR_WORK/www/r-current" "$ZIR_WORK/www/r"

echo "-- a libcurl.dll that cannot be replaced: code 4, no request made"
zir_new_installer stuck-curl "$url" 'num=3\r\n'
# A folder of that name: no write or rename can replace it, under Wine too
# (a read-only file does the same on Windows).
mkdir "$app_dir/libcurl.dll"
run "$kQuickWaitS" /S /drive=D
check "the run ends with code 4 (got $app_rc)" [ "$app_rc" = 4 ]
log=$(log_text "$(temp_log "")")
check "the log names the library" grep -q "damaged program: libcurl.dll: " <<<"$log"
check "no request was made" eval '! grep -q "http: GET" <<<"$log"'

echo "-- another installer running: code 2"
fault /r/setup.update "delay=15&count=1"
zir_new_installer holder "$url" 'num=3\r\n'
# The wait below reads the holder's own log: the last run's must not answer it.
rm -f "$temp_dir/ZIRadazev.log"
zir_start_app /S /drive=D
holder_pid=$app_pid
zir_pids="$zir_pids $holder_pid"
# The first run holds the lock once its own log has begun (until it starts,
# the log there is the last run's, which has the phase too).
holder_started() {
  local text
  text=$(log_text "$(temp_log "")")
  grep -qiF 'holder\ZIRadazev.exe' <<<"$text" && grep -q "phase: fetching" <<<"$text"
}
i=0
until holder_started || [ $i -ge 600 ]; do sleep 0.1; i=$((i + 1)); done
zir_new_installer second "$url" 'num=3\r\n'
run "$kQuickWaitS" /S /drive=D
check "the second run ends with code 2 (got $app_rc)" [ "$app_rc" = 2 ]
app_pid=$holder_pid
zir_wait_exit "$kRunWaitS"
check "the first run still completes (got $app_rc)" [ "$app_rc" = 0 ]
zir_pids=$(echo " $zir_pids " | sed "s/ $holder_pid / /")

echo "-- unattended uninstall from the installation's own copy: code 0, folder gone"
app_dir="$inst"
app_win='D:\tavrin\ZIRadazev.exe'
run "$kRunWaitS" -un /S
check "the uninstall ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
check "the uninstall entry is gone" [ -z "$(zir_reg_value InstallLocation)" ]
i=0
while [ -e "$inst" ] && [ $i -lt $((kRemovalWaitS * 10)) ]; do sleep 0.1; i=$((i + 1)); done
check "the installation folder is gone" [ ! -e "$inst" ]
check "the log has the uninstall's phase and summary" \
  eval 'grep -q "phase: uninstalled" <<<"$(log_text "$(temp_log "")")" && grep -q "summary: uninstall done" <<<"$(log_text "$(temp_log "")")"'
removal_log=$(log_text "$(temp_log "")")
grep "removed:" <<<"$removal_log" | sed 's/^/    /'
check "the log says what the uninstall removed" \
  grep -Eq "removed: [1-9][0-9]* files and [1-9][0-9]* folders of D:.tavrin., the uninstall entry, (no desktop shortcut|the shortcuts .*lnk)\$" \
  <<<"$removal_log"

echo "-- an installation the entry does not name, uninstalled from its own copy: code 0, the entry left alone"
zir_new_installer again2 "$url" 'num=3\r\n'
run "$kRunWaitS" /S /drive=D /noshortcuts
check "it installs (code $app_rc)" [ "$app_rc" = 0 ]
# As an older installer left it: the entry names another installation.
wine reg add 'HKCU\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\tavrin' /v InstallLocation /d 'E:\elsewhere\' /f \
  >/dev/null 2>&1
app_dir="$inst"
app_win='D:\tavrin\ZIRadazev.exe'
run "$kRunWaitS" -un /S
check "the uninstall ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
i=0
while [ -e "$inst" ] && [ $i -lt $((kRemovalWaitS * 10)) ]; do sleep 0.1; i=$((i + 1)); done
check "the installation it ran from is gone" [ ! -e "$inst" ]
check "the entry naming the other one stays" [ "$(zir_reg_value InstallLocation)" = 'E:\elsewhere\' ]
wine reg delete 'HKCU\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\tavrin' /f >/dev/null 2>&1

echo "-- unattended uninstall with nothing installed: code 22"
zir_new_installer nothing "$url"
run "$kQuickWaitS" -un /S
check "the uninstall ends with code 22 (got $app_rc)" [ "$app_rc" = 22 ]

zir_stop_all
echo "-- unattended e2e: $failures failure(s)"
[ $failures = 0 ]
