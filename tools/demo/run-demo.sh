#!/bin/bash
# make demo: the installer's main job, end to end, on this machine.
#
# Publishes the sample platform (samples/) with zir-publish, its lists signed
# with the build folder's publisher key (build/signing/), serves it with
# nginx over HTTPS on a free loopback port (certificate from a local CA that
# only the demo's Wine prefix trusts), prepares that prefix with D: under
# build/demo/, writes the installer's config.ini ([local] url=...) and runs
# ZIRadazev.exe:
#  - with a display (DISPLAY set, ZIR_DEMO_HEADLESS unset): you click through;
#  - otherwise under a private Xvfb, clicked through automatically, with a
#    screenshot per phase in build/demo/.
# Then it prints what the installation left: the installed tree, the
# uninstall entry, the shortcuts and the client configuration files.
# Everything it started is stopped at the end (by process id; the demo
# prefix's wineserver is ended).
set -u
ZIR_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZIR_DEMO_BUILD:-${ZIR_BUILD:-$ZIR_ROOT/build}}
ZIR_BUILD=$build
ZIR_WORK="$build/demo"
ZIR_EXE="$build/ZIRadazev.exe"
ZIR_TOOLS="$build"
publish="${ZIR_PUBLISH:-$build/native/tools/zir-publish/zir-publish}"
# The volume size keeps the small sample package in several volumes, and the
# rate keeps each phase on screen long enough to be seen.
kVolumeSize=16k
kRateBytesPerS=24k
kInstallWaitS=300
. "$ZIR_ROOT/tools/demo/install-lib.sh"

for need in "$ZIR_EXE" "$publish" "$ZIR_TOOLS/tests/tls/zir_trust_ca.exe"; do
  [ -e "$need" ] || { echo "make demo: $need is missing (run make all)"; exit 1; }
done

headless=1
if [ -n "${DISPLAY:-}" ] && [ -z "${ZIR_DEMO_HEADLESS:-}" ]; then headless=0; fi
xvfb_pid=""
finish() {
  zir_stop_all
  [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; }
}
trap finish EXIT
trap 'exit 130' INT TERM

rm -rf "$ZIR_WORK"
mkdir -p "$ZIR_WORK"
echo "== sample platform and download server tree"
"$ZIR_ROOT/samples/build-samples.sh" "$ZIR_WORK/samples" 1.0.0.0 || exit 1
# The publisher's signing key: this build folder's (made by the Makefile;
# the installer carries its public half). A real publisher keeps one key
# for good, on the publishing machine only, never on the download server.
key=$(zir_signing_key)
[ -n "$key" ] || { echo "make demo: no signing key in $build/signing (run make all)"; exit 1; }
"$publish" build --source "$ZIR_WORK/samples/platform" --rules "$ZIR_ROOT/samples/platform.rules" \
  --out "$ZIR_WORK/www" --volume-size "$kVolumeSize" --installer "$ZIR_EXE" --sign "$key" || exit 1
"$publish" verify --out "$ZIR_WORK/www" --key "${key%.pem}.pub.pem" || exit 1

echo "== nginx over HTTPS"
"$ZIR_ROOT/tests/tls/make-ca.sh" "$ZIR_WORK/tls" || exit 1
port=$(zir_free_port)
zir_start_nginx "$ZIR_WORK/www" "$port" "$ZIR_WORK/tls" "$kRateBytesPerS" || { echo "nginx did not start"; exit 1; }
# The certificate names localhost; libcurl checks names, not addresses, here.
url="https://localhost:$port/"
echo "serving $ZIR_WORK/www at $url (pid $nginx_pid)"

if [ $headless = 1 ]; then
  . "$ZIR_ROOT/tests/harness/xvfb.sh"
  zir_start_xvfb || exit 1
fi

echo "== Wine prefix $ZIR_WORK/wineprefix (D: = $ZIR_WORK/sandbox/d)"
zir_make_prefix
zir_trust_ca "$ZIR_WORK/tls/ca.pem" || { echo "could not trust the demo CA"; exit 1; }
zir_new_installer ZIRadazev "$url"
echo "installer: $app_dir (config.ini: [local] url=$url)"

zir_start_app
if [ $headless = 0 ]; then
  echo "== ZIRadazev.exe runs on $DISPLAY: choose a drive (D盘 is the demo's disk) and click 立即安装"
  while kill -0 "$app_pid" 2>/dev/null; do sleep 0.5; done
  wait "$app_pid" 2>/dev/null
  app_pid=""
else
  echo "== headless click-through (screenshots in $ZIR_WORK)"
  win=$(zir_wait_window "$kZirWindowWaitS" "Velmora-安装") || { echo "the installer window did not appear"; exit 1; }
  zir_page_ready 60 || echo "   (the drive list did not arrive in time)"
  sleep 1
  zir_screenshot "$win" "$ZIR_WORK/1-page.png"
  echo "   1-page.png: $(zir_message)"
  zir_click "$win" "#startInstall" || echo "   (could not click the install button)"
  shot=2
  last=""
  deadline=$((SECONDS + kInstallWaitS))
  while kill -0 "$app_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
    m=$(zir_message)
    case "$m" in
      "正在下载文件("*) phase=download ;;
      "正在提取文件..."|"正在安装..."|"正在配置...") phase=$m ;;
      "安装完成"*) phase=done ;;
      "安装失败"*) phase=failed ;;
      *) phase="" ;;
    esac
    if [ -n "$phase" ] && [ "$phase" != "$last" ]; then
      # The download's bytes, speed and time left come with its first samples.
      if [ "$phase" = download ]; then
        for _ in 1 2 3 4 5 6 7 8 9 10; do
          zir_probe "return \$('#detail').text()" | grep -q 'B/s' && break
          sleep 0.2
        done
      fi
      name="$shot-$(case "$phase" in download) echo download;; 正在提取文件...) echo extract;; 正在安装...) echo install;;
        正在配置...) echo configure;; done) echo done;; *) echo failed;; esac).png"
      zir_screenshot "$win" "$ZIR_WORK/$name"
      echo "   $name: $m $(zir_probe "return \$('#detail').is(':visible') ? \$('#detail').text() : ''" | tr -d '"')"
      shot=$((shot + 1))
      last=$phase
      [ "$phase" = failed ] && break
    fi
    sleep 0.2
  done
  if [ "$last" = failed ]; then
    echo "   the installation failed; closing the window"
    zir_click "$win" ".suo" || true
  fi
  zir_wait_exit 60 || echo "   (the installer did not close by itself)"
fi

echo
echo "== summary"
inst="$ZIR_D/tavrin"
if [ -d "$inst" ]; then
  echo "-- installed tree D:\\tavrin (without the hidden package copy in temp\\)"
  (cd "$inst" && find . -path ./temp -prune -o -print | sed 's|^\./||' | grep -v '^\.$' | sort | sed 's/^/   /')
else
  echo "-- nothing was installed into D:\\tavrin"
fi
echo "-- uninstall entry HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\tavrin"
for v in DisplayIcon DisplayName InstallLocation DisplayVersion UninstallString Publisher \
  QuietUninstallString EstimatedSize InstallDate NoModify NoRepair; do
  printf '   %-20s %s\n' "$v" "$(zir_reg_value "$v")"
done
echo "-- shortcuts"
for lnk in "$ZIR_DESKTOP"/*.lnk "$inst/Uninstall.lnk"; do
  [ -f "$lnk" ] || continue
  echo "   $(basename "$lnk"):"
  zir_lnk "$lnk" | sed 's/^/      /'
done
echo "-- client configuration"
for ini in "$inst"/*/config.ini "$inst/config.ini"; do
  [ -f "$ini" ] || continue
  echo "   ${ini#$inst/}: $(tr -d '\r' <"$ini" | tr '\n' ' ')"
done
echo "-- cache beside the installer: $([ -d "$app_dir/cache" ] && echo 'still there' || echo 'removed')"
echo "-- programs of the platform still running: $(ps -eo args | grep -c '[t]avrin.*\.exe')"
# The installation's copy of the install log goes with the uninstallation:
# kept here for the summary at the end.
[ -f "$inst/ZIRadazev.log" ] && cp "$inst/ZIRadazev.log" "$ZIR_WORK/install.log"

# The uninstallation, as the "Uninstall.lnk" of the installation runs it:
# asked for on a display, automatic (and clicked through) when headless.
uninstall=0
if [ -f "$inst/ZIRadazev.exe" ]; then
  if [ $headless = 1 ]; then
    uninstall=1
  elif [ -t 0 ]; then
    printf '== uninstall the platform again (D:\\tavrin\\ZIRadazev.exe -un)? [y/N] '
    read -r answer
    case "$answer" in y|Y|yes) uninstall=1 ;; esac
  fi
fi
if [ $uninstall = 1 ]; then
  echo
  echo "== uninstall through Uninstall.lnk (D:\\tavrin\\ZIRadazev.exe -un, in D:\\tavrin)"
  before=$(cd "$inst" && find . | wc -l)
  top=$(cd "$inst" && ls | tr '\n' ' ')
  running_before=$(ps -eo args | grep -c '[t]avrin.*\.exe')
  app_dir="$inst"
  app_win='D:\tavrin\ZIRadazev.exe'
  zir_start_app -un
  if [ $headless = 0 ]; then
    echo "   click 立即卸载 in the window"
  elif win=$(zir_wait_window "$kZirWindowWaitS" "Velmora-卸载"); then
    sleep 2
    zir_screenshot "$win" "$ZIR_WORK/$shot-uninstall.png"
    zir_click "$win" "#startInstall" || echo "   (could not click the uninstall button)"
    m=$(zir_wait_message 90 "卸载完成(1)" "卸载完成(2)")
    zir_screenshot "$win" "$ZIR_WORK/$((shot + 1))-uninstalled.png"
    echo "   the page: $m"
  else
    echo "   the uninstall window did not appear"
  fi
  zir_wait_exit 300 || echo "   (the uninstaller did not close by itself)"
  # The folder goes with the removal the uninstaller starts at its exit.
  i=0
  while [ -e "$inst" ] && [ $i -lt 200 ]; do sleep 0.2; i=$((i + 1)); done
  echo "-- removed: $before entries of D:\\tavrin ($([ -e "$inst" ] && echo "some remain: $(cd "$inst" && find . | wc -l)" || echo 'the folder is gone'))"
  echo "   it held: $top"
  echo "-- uninstall entry: $([ -z "$(zir_reg_value InstallLocation)" ] && echo removed || echo 'still there')"
  echo "-- desktop shortcuts left: $(ls "$ZIR_DESKTOP"/*.lnk 2>/dev/null | wc -l)"
  echo "-- programs of the platform: $running_before running before, $(ps -eo args | grep -c '[t]avrin.*\.exe') after"
fi
# log_summary <log>: the phases, failures, placement counts and outcome of
# the run the log recorded, and its HTTP exchanges counted.
log_summary() {
  iconv -f GBK -t UTF-8 -c <"$1" | tr -d '\r' | awk '
    / http: / { n++; if (match($0, /, [0-9]+ bytes/)) b += substr($0, RSTART + 2, RLENGTH - 8); next }
    / (phase|failed|placement|web placement|summary|self-update|unattended run|exit code)[: ]/ { print "   " $0 }
    END { printf "   %d HTTP exchange(s), %d bytes\n", n, b }'
}
echo
echo "== install log (ZIRadazev.log, copied into D:\\tavrin at the end of the run)"
if [ -f "$ZIR_WORK/install.log" ]; then
  log_summary "$ZIR_WORK/install.log"
else
  echo "   (no log in the installation)"
fi
temp_log="$(zir_temp_dir)/ZIRadazev.log"
if [ $uninstall = 1 ] && [ -f "$temp_log" ]; then
  echo "== uninstall log (ZIRadazev.log in the temporary folder)"
  log_summary "$temp_log"
fi
# The page's states a loopback demo passes too quickly to catch (a slow
# download's bytes, speed and time left; a failure with its log and retry
# button), shown in the same headless Chromium as the page tests.
page_html="$ZIR_BUILD/native/shell/page/installer_page.html"
if [ -f "$page_html" ] && command -v node >/dev/null; then
  if node --experimental-websocket --no-warnings "$ZIR_ROOT/tests/page/page_test.js" "$page_html" "$ZIR_WORK" >/dev/null 2>&1; then
    echo "== the page's states: $(cd "$ZIR_WORK" && ls page-*.png | tr '\n' ' ')"
  else
    echo "== the page's states: the page test failed (see make test-native)"
  fi
fi
echo "demo finished (screenshots and the server tree are in $ZIR_WORK)"
