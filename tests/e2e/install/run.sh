#!/bin/bash
# End-to-end suite of the installation: the real ZIRadazev.exe under Wine +
# Xvfb, clicked with real X input, installing the published sample platform
# from the fault-injecting test server over HTTPS (a test CA trusted in this
# suite's own prefix only). The page's message line is read over the engine
# browser's DevTools port; the results are read from the disk, the registry
# and the shortcuts.
#
# Order matters: the failures run first, while D:\tavrin does not exist yet.
# Everything started here is ended by its id; the prefix's wineserver is ended.
set -u
. "$(dirname "$0")/../install-suite.sh" install "$@"
. "$ZIR_ROOT/tools/demo/install-lib.sh"

kRunWaitS=120      # one installation, start to countdown end
kStallS=60         # a silent server ends an attempt after this (the transfer's low-speed limit)
kFailWaitS=60      # three list attempts 3 s apart, plus start-up
kCloseWaitS=30     # closing must end the run promptly

zir_suite_begin
echo "-- setting up: sample platform 1.0.0.0 and 2.0.0.0, test CA, prefix, server"
"$ZIR_ROOT/samples/build-samples.sh" "$ZIR_WORK/v1" 1.0.0.0 >/dev/null || exit 1
"$ZIR_ROOT/samples/build-samples.sh" "$ZIR_WORK/v2" 2.0.0.0 >/dev/null || exit 1
for v in v1 v2; do
  "$publish" build $(zir_sign_option) --source "$ZIR_WORK/$v/platform" --rules "$ZIR_ROOT/samples/platform.rules" \
    --out "$ZIR_WORK/pub-$v" --time "176600000000$([ $v = v1 ] && echo 1 || echo 2)" --volume-size 16k >/dev/null || exit 1
done
zir_suite_trust
mkdir -p "$ZIR_WORK/www"
zir_start_test_server "$ZIR_WORK/www" "$ZIR_WORK/tls" || exit 1
url="https://localhost:$test_port/"
inst="$ZIR_D/tavrin"

serve() {  # serve <published tree>: what the server hands out from now on
  rm -rf "$ZIR_WORK/www/r"
  cp -R "$1/r" "$ZIR_WORK/www/r"
}
fault() { curl -s -o /dev/null --cacert "$ZIR_WORK/tls/ca.pem" "${url}_/fault?path=$1&$2"; }
requests() { curl -s --cacert "$ZIR_WORK/tls/ca.pem" "${url}_/count?path=$1"; }
sent() { curl -s --cacert "$ZIR_WORK/tls/ca.pem" "${url}_/sent?path=$1"; }
volume() { basename "$(ls "$ZIR_WORK/www/r/"*_setup.7z."$1")"; }

# install <installer folder>: starts it, waits for the page and clicks 立即安装;
# sets win.
install() {
  zir_start_app
  win=$(zir_wait_window "$kZirWindowWaitS" "Velmora-安装") || { fail "the installer window appears"; return 1; }
  zir_page_ready 60 || { fail "the page gets its drive list"; return 1; }
  zir_click "$win" "#startInstall" || { fail "the install button can be clicked"; return 1; }
}
close_window() {
  zir_click "$win" ".suo"
  zir_wait_exit "$kCloseWaitS"
}
nothing_installed() {
  [ ! -e "$inst" ] && [ -z "$(zir_reg_value InstallLocation)" ] && [ -z "$(ls "$ZIR_DESKTOP"/*.lnk 2>/dev/null)" ]
}
md5_of() { md5sum "$1" | cut -d' ' -f1; }
ini() { tr -d '\r' <"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'; }
# The install log in the prefix's temporary folder.
temp_log() { iconv -f GBK -t UTF-8 -c <"$(zir_temp_dir)/ZIRadazev.log" 2>/dev/null | tr -d '\r'; }
hidden() {  # Wine keeps DOS attributes in an extended attribute
  python3 -c 'import os,sys; v=int(os.getxattr(sys.argv[1],"user.DOSATTRIB").split(b"\0")[0],16); sys.exit(0 if v & 2 else 1)' "$1" 2>/dev/null
}

serve "$ZIR_WORK/pub-v1"

# ---------------------------------------------------------------------------
echo "-- the list fails three times: list failure, window stays, nothing installed"
fault /r/setup.update "status=500"
zir_new_installer list-fails "$url" 'num=3\r\n'
if install; then
  m=$(zir_wait_message "$kFailWaitS" "安装失败,拉取列表失败")
  check "the page shows 安装失败,拉取列表失败 (got $m)" [ "$m" = "安装失败,拉取列表失败" ]
  check "the list was asked three times (got $(requests /r/setup.update))" [ "$(requests /r/setup.update)" = 3 ]
  check "the window stays open" kill -0 "$app_pid"
  check "nothing was installed" nothing_installed
  close_window
  check "the close button ends the program (rc $app_rc)" [ "$app_rc" = 0 ]
  check "the install log says why the list failed" \
    grep -q "failed: package list: package list request failed: ${url}r/setup.update (HTTP 500)" <<<"$(temp_log)"
fi
zir_end_app
fault /r/setup.update "clear=1"

echo "-- a volume that always fails: download failure, nothing written into the installation"
v2name=$(volume 002)
fault "/r/$v2name" "status=500"
zir_new_installer volume-fails "$url" 'num=3\r\n'
if install; then
  m=$(zir_wait_message "$kFailWaitS" "安装失败,下载文件失败")
  check "the page shows 安装失败,下载文件失败 (got $m)" [ "$m" = "安装失败,下载文件失败" ]
  check "the failing volume was asked three times" [ "$(requests "/r/$v2name")" = 3 ]
  check "nothing was installed" nothing_installed
  check "the completed volume stays in the cache" [ -f "$app_dir/cache/$(volume 001)" ]
  check "the failure has its own colour" [ "$(zir_probe "return \$('#msg').css('color')")" = '"rgb(255, 106, 92)"' ]
  check "the page names the log" grep -q 'ZIRadazev.log' <<<"$(zir_probe "return \$('#detail').text()")"
  check "a button runs the install again" [ "$(zir_probe "return \$('#retry').is(':visible')")" = true ]
  zir_probe "\$('#retry .installBtn').click(); return 1" >/dev/null
  m=$(zir_wait_message "$kFailWaitS" "安装失败,下载文件失败")
  check "the second try fails the same way, the volume asked three times more ($(requests "/r/$v2name"))" \
    [ "$(requests "/r/$v2name")" = 6 ]
  close_window
fi
zir_end_app

echo "-- closing the window during a download ends the run promptly"
fault "/r/$v2name" "rate=2000"
if install; then
  m=$(zir_wait_message 60 "正在下载文件(1/2)...")
  check "one volume is in, the second is being downloaded (got $m)" [ "$m" = "正在下载文件(1/2)..." ]
  detail=""
  for _ in $(seq 1 50); do
    detail=$(zir_probe "return \$('#detail').text()")
    grep -q 'B/s.*剩余' <<<"$detail" && break
    sleep 0.2
  done
  check "the page shows bytes done of total, the speed and the time left ($detail)" \
    grep -q '[0-9.]* [KM]B / [0-9.]* [KM]B.*[KM]B/s.*剩余' <<<"$detail"
  sleep 1
  close_window
  check "the program ends within ${kCloseWaitS}s of the click (rc $app_rc)" [ "$app_rc" = 0 ]
  check "no uninstall entry, no shortcuts, no installation" nothing_installed
fi
zir_end_app

echo "-- fresh install, the first volume dropped mid-transfer once"
fault "/r/$v2name" "clear=1"
v1name=$(volume 001)
fault "/r/$v1name" "drop=3000&count=1"
zir_new_installer fresh "$url" 'num=3\r\n'
if install; then
  m=$(zir_wait_message "$kRunWaitS" "安装完成(1)" "安装失败,拉取列表失败" "安装失败,下载文件失败" "安装失败,提取文件失败")
  check "the page counts down to 安装完成(1) (got $m)" [ "$m" = "安装完成(1)" ]
  zir_wait_exit 30
  check "the window closes by itself (rc $app_rc)" [ "$app_rc" = 0 ]
  check "the dropped volume was fetched again" [ "$(requests "/r/$v1name")" = 2 ]
  check "the second attempt fetched only the rest ($(sent "/r/$v1name") bytes sent)" \
    [ "$(sent "/r/$v1name")" = "$(stat -c %s "$ZIR_WORK/www/r/$v1name")" ]
fi
zir_end_app
for f in "服务端/KTCoreServer.exe" "控制台/KTCoreConsole.exe" VEDedadeRidezi.exe WebService/nginx.exe \
  KTCoreClient/plugin.dll WebService/Html/index.html ktupdate.dat md5.update md5_update.update ZIRadazev.exe \
  Uninstall.lnk plugins/tools/readme.txt plugins/tools/zip.txt; do
  check "installed: $f" [ -f "$inst/$f" ]
done
check "folder entries made: logs, 服务端/backup" eval '[ -d "$inst/logs" ] && [ -d "$inst/服务端/backup" ]'
check "the .update file is only published" eval '[ ! -e "$inst/patch/notice.update" ] && [ -f "$inst/WebService/Html/update/patch/notice.update" ]'
pkg="$inst/WebService/Html/update/$(md5_of "$ZIR_WORK/v1/platform/clientpkg/KTClientSetup.dat").dat"
check "the hide+web file is only published" eval '[ ! -e "$inst/clientpkg" ] && [ -f "$pkg" ]'
check "md5_update.update holds the md5 of ktupdate.dat" \
  [ "$(cat "$inst/WebService/Html/update/md5_update.update")" = "$(md5_of "$inst/ktupdate.dat")" ]
check "the installed server is the published one" \
  [ "$(md5_of "$inst/服务端/KTCoreServer.exe")" = "$(md5_of "$ZIR_WORK/v1/platform/服务端/KTCoreServer.exe")" ]
check "DisplayVersion comes from the server's version resource ($(zir_reg_value DisplayVersion))" \
  [ "$(zir_reg_value DisplayVersion)" = 1.0.0.0 ]
check "InstallLocation is D:\\tavrin\\" [ "$(zir_reg_value InstallLocation)" = 'D:\tavrin\' ]
check "UninstallString runs the copied installer with -un" [ "$(zir_reg_value UninstallString)" = 'D:\tavrin\ZIRadazev.exe -un' ]
check "DisplayName is Velmora网吧管理平台" [ "$(zir_reg_value DisplayName)" = "Velmora网吧管理平台" ]
check "Publisher is Velmora" [ "$(zir_reg_value Publisher)" = Velmora ]
check "QuietUninstallString runs it with -un /S ($(zir_reg_value QuietUninstallString))" \
  [ "$(zir_reg_value QuietUninstallString)" = '"D:\tavrin\ZIRadazev.exe" -un /S' ]
check "InstallDate is today ($(zir_reg_value InstallDate))" [ "$(zir_reg_value InstallDate)" = "$(date +%Y%m%d)" ]
installed_kib=$(du -sk --apparent-size "$inst" | cut -f1)
check "EstimatedSize is the installation's KiB ($(zir_reg_value EstimatedSize) against $installed_kib)" \
  [ "$(zir_reg_value EstimatedSize)" -gt $((installed_kib * 9 / 10)) -a "$(zir_reg_value EstimatedSize)" -le "$installed_kib" ]
check "NoModify and NoRepair are 1" [ "$(zir_reg_value NoModify) $(zir_reg_value NoRepair)" = "1 1" ]
check "the server shortcut targets KTCoreServer.exe" \
  grep -qx 'target=D:\\tavrin\\服务端\\KTCoreServer.exe' <(zir_lnk "$ZIR_DESKTOP/Velmora服务端.lnk")
check "the console shortcut targets KTCoreConsole.exe" \
  grep -qx 'target=D:\\tavrin\\控制台\\KTCoreConsole.exe' <(zir_lnk "$ZIR_DESKTOP/Velmora控制台.lnk")
check "Uninstall.lnk runs the installer with -un" \
  [ "$(zir_lnk "$inst/Uninstall.lnk" | grep -E '^(target|arguments)=' | tr '\n' ' ')" = 'target=D:\tavrin\ZIRadazev.exe arguments=-un ' ]
ip=$(ini "$inst/KTCoreClient/config.ini" ip)
check "client modules got the server's address ($ip)" eval '[ -n "$ip" ] && [ "$ip" != 0.0.0.0 ] && [ "$(ini "$inst/KTCoreBar/config.ini" ip)" = "$ip" ]'
check "a folder named like a server gets nothing" [ -z "$(ini "$inst/KTUpdateServer/config.ini" ip)" ]
check "the server's folders get no config.ini" eval '[ ! -e "$inst/服务端/config.ini" ] && [ ! -e "$inst/WebService/config.ini" ]'
check "config.ini holds v=r" [ "$(ini "$inst/config.ini" v)" = r ]
check "the download cache is removed" [ ! -e "$app_dir/cache" ]
check "temp is hidden" hidden "$inst/temp"
check "the platform's starter was started" [ -f "$inst/VEDedadeRidezi.run" ]
check "the placement index was written" grep -q "nginx.conf" "$inst/placed.index"
check "the install log was copied into the installation, ending in its summary" \
  grep -q "summary: install done after" <(iconv -f GBK -t UTF-8 -c <"$inst/ZIRadazev.log")

# Without its index the store cannot serve, so this run takes the volumes
# (the store's own runs are tests/e2e/store's).
echo "-- a second run with nothing changed, from the volumes: copies nothing; a volume that stalls once is fetched again"
stamp_list() { (cd "$inst" && find . -path ./temp -prune -o -type f ! -name '*.run' ! -name config.ini ! -name md5.update ! -name ZIRadazev.log \
  ! -name placed.index ! -name ZIRadazev.exe ! -name '*.lnk' -printf '%p %T@\n' | sort); }
before=$(stamp_list)
held_index=$(ls "$ZIR_WORK/www/r/"*.files)
mv "$held_index" "$ZIR_WORK/held.files"
fault "/r/$v2name" "stall=3600&count=1"
sleep 1
zir_new_installer again "$url" 'num=3\r\n'
if install; then
  m=$(zir_wait_message $((kRunWaitS + kStallS)) "安装完成(1)" "安装失败,拉取列表失败" "安装失败,下载文件失败")
  check "it completes (got $m)" [ "$m" = "安装完成(1)" ]
  zir_wait_exit 30
fi
zir_end_app
check "no installed file was written again" [ "$before" = "$(stamp_list)" ]
check "the stalled volume was asked again ($(requests "/r/$v2name") requests)" [ "$(requests "/r/$v2name")" = 2 ]
check "the log says why the store was not used" grep -q "file store not used: file index request failed" <<<"$(temp_log)"
fault "/r/$v2name" "clear=1"
mv "$ZIR_WORK/held.files" "$held_index"

echo "-- files changed behind the placement index are still put back"
grown="$inst/WebService/conf/nginx.conf"
replaced="$inst/WebService/Html/index.html"
want_grown=$(md5_of "$grown")
want_replaced=$(md5_of "$replaced")
cp -p "$grown" "$ZIR_WORK/grown.time"
printf 'patched' >>"$grown"                       # changed in place...
touch -r "$ZIR_WORK/grown.time" "$grown"           # ...its time put back by hand
tr 'a-z' 'A-Z' <"$replaced" >"$ZIR_WORK/replacement"  # same size, other content
touch -r "$replaced" "$ZIR_WORK/replacement"
mv "$ZIR_WORK/replacement" "$replaced"             # a new file in its place, same time
zir_new_installer behind "$url" 'num=3\r\n'
if install; then
  m=$(zir_wait_message "$kRunWaitS" "安装完成(1)" "安装失败,拉取列表失败" "安装失败,下载文件失败")
  check "it completes (got $m)" [ "$m" = "安装完成(1)" ]
  zir_wait_exit 30
fi
zir_end_app
check "the file grown in place is put back" [ "$(md5_of "$grown")" = "$want_grown" ]
check "the replaced file is put back" [ "$(md5_of "$replaced")" = "$want_replaced" ]

echo "-- a new release replaces the running server"
serve "$ZIR_WORK/pub-v2"
rm -f "$inst/服务端/KTCoreServer.run"
(cd "$inst/服务端" && exec wine 'D:\tavrin\服务端\KTCoreServer.exe') >/dev/null 2>&1 &
server_pid=$!
zir_pids="$zir_pids $server_pid"
i=0
while [ ! -f "$inst/服务端/KTCoreServer.run" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
check "the old server runs" kill -0 "$server_pid"
zir_new_installer release2 "$url" 'num=3\r\n'
if install; then
  m=$(zir_wait_message "$kRunWaitS" "安装完成(1)" "安装失败,拉取列表失败" "安装失败,下载文件失败")
  check "the installer survives and completes (got $m)" [ "$m" = "安装完成(1)" ]
  zir_wait_exit 30
fi
zir_end_app
i=0
while kill -0 "$server_pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
check "the old server process was ended" eval '! kill -0 "$server_pid" 2>/dev/null'
check "the new server is in place" \
  [ "$(md5_of "$inst/服务端/KTCoreServer.exe")" = "$(md5_of "$ZIR_WORK/v2/platform/服务端/KTCoreServer.exe")" ]
check "no .bak is left" [ ! -e "$inst/服务端/KTCoreServer.exe.bak" ]
check "DisplayVersion follows the new server ($(zir_reg_value DisplayVersion))" [ "$(zir_reg_value DisplayVersion)" = 2.0.0.0 ]
check "the nested archive was unpacked again" grep -q 2.0.0.0 "$inst/plugins/tools/version.txt"

echo "-- a hostile manifest fails the run with its message, writes nothing outside the installation, opens no device"
stage="$ZIR_WORK/hostile-stage"
rm -rf "$stage" && mkdir -p "$stage"
printf 'evil' >"$stage/evil.txt"
evil=$(md5_of "$stage/evil.txt")
mv "$stage/evil.txt" "$stage/$evil.txt"
cat >"$stage/md5.update" <<JSON
{"up":{"md5":"$evil","path":"..\\\\evil.txt","ex":".txt","type":"f"},
"deep":{"md5":"$evil","path":"..\\\\..\\\\x\\\\evil.txt","ex":".txt","type":"f","web":true},
"abs":{"md5":"$evil","path":"E:\\\\evil.txt","ex":".txt","type":"f"},
"zip":{"md5":"$evil","path":"ok.txt","ex":".txt","type":"f","zip":"..\\\\..\\\\"},
"device":{"md5":"$evil","path":"com1.txt","ex":".txt","type":"f"},
"fine":{"md5":"$evil","path":"hostile-ok.txt","ex":".txt","type":"f"}}
JSON
# Stamped after the installed release: an older list would be refused before it.
rm -rf "$ZIR_WORK/www/r" && mkdir -p "$ZIR_WORK/www/r"
(cd "$stage" && 7zz a -t7z -bd -y "$ZIR_WORK/www/r/1766000000030_setup.7z.001" . >/dev/null)
printf '{"time":"1766000000030","7z":{"001":{"md5":"%s","size":%s}}}' "$(md5_of "$ZIR_WORK/www/r/1766000000030_setup.7z.001")" \
  "$(stat -c %s "$ZIR_WORK/www/r/1766000000030_setup.7z.001")" >"$ZIR_WORK/www/r/setup.update"
zir_sign "$ZIR_WORK/www/r/setup.update" || exit 1
zir_new_installer hostile "$url" 'num=3\r\n'
if install; then
  m=$(zir_wait_message "$kRunWaitS" "安装完成(1)" "安装失败,拉取列表失败" "安装失败,下载文件失败" "安装失败,提取文件失败" \
    "安装失败,安装文件失败")
  check "the run fails at the refused entry (got $m)" [ "$m" = "安装失败,安装文件失败" ]
  close_window
fi
zir_end_app
check "nothing was written beside the installation" eval '[ ! -e "$ZIR_D/evil.txt" ] && [ ! -e "$ZIR_D/x" ] && [ ! -e "$ZIR_WORK/sandbox/x" ]'
check "nothing was written to another drive" [ ! -e "$ZIR_E/evil.txt" ]

echo "-- offline: the local list and a full cache need no server at all"
zir_new_installer offline "https://localhost:9/" 'num=3\r\n'
# The installed release (v2) again: v1's list would now be refused as older.
cp "$ZIR_WORK/pub-v2/r/setup.update"* "$app_dir/"  # the list and its signature
mkdir -p "$app_dir/cache"
cp "$ZIR_WORK/pub-v2/r/"*_setup.7z.* "$app_dir/cache/"
if install; then
  m=$(zir_wait_message "$kRunWaitS" "安装完成(1)" "安装失败,拉取列表失败" "安装失败,下载文件失败" "安装失败,提取文件失败")
  check "the offline run completes (got $m)" [ "$m" = "安装完成(1)" ]
  zir_wait_exit 30
fi
zir_end_app
check "the release from the cache is installed" \
  [ "$(md5_of "$inst/服务端/KTCoreServer.exe")" = "$(md5_of "$ZIR_WORK/v2/platform/服务端/KTCoreServer.exe")" ]

echo "-- a corrupted cached volume is fetched again (the volumes serve: the store's index held back)"
serve "$ZIR_WORK/pub-v2"
rm -f "$ZIR_WORK/www/r/"*.files "$inst/temp/"*.files  # the server's and the copy kept from an earlier run
zir_new_installer corrupt "$url" 'num=3\r\n'
mkdir -p "$app_dir/cache"
cp "$ZIR_WORK/pub-v2/r/"*_setup.7z.* "$app_dir/cache/"
first=$(volume 001)
printf 'garbage' | dd of="$app_dir/cache/$first" bs=1 seek=100 conv=notrunc 2>/dev/null
fault "/r/$first" "clear=1"
fault "/r/$(volume 002)" "clear=1"
if install; then
  m=$(zir_wait_message "$kRunWaitS" "安装完成(1)" "安装失败,拉取列表失败" "安装失败,下载文件失败" "安装失败,提取文件失败")
  check "the run completes (got $m)" [ "$m" = "安装完成(1)" ]
  zir_wait_exit 30
fi
zir_end_app
check "only the corrupted volume was downloaded" \
  eval '[ "$(requests "/r/$first")" = 1 ] && [ "$(requests "/r/$(volume 002)")" = 0 ]'
check "the release is installed" \
  [ "$(md5_of "$inst/服务端/KTCoreServer.exe")" = "$(md5_of "$ZIR_WORK/v2/platform/服务端/KTCoreServer.exe")" ]

zir_stop_all
echo "-- install e2e: $failures failure(s)"
[ $failures = 0 ]
