#!/bin/bash
# Part of the uninstall suite: a real installation of the published sample
# platform (the install suite's setup: tools/demo/install-lib.sh, its own
# Wine prefix, the fault-injecting test server over HTTPS), then the
# uninstallation exactly as the "Uninstall.lnk" it created runs it.
# Prints ok/FAIL lines; exits 1 when a check failed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
ZIR_ROOT=$(cd "$here/../../.." && pwd)
: "${ZIR_BUILD:=$ZIR_ROOT/build}"
ZIR_WORK="$ZIR_BUILD/e2e-uninstall-real"
ZIR_EXE="$ZIR_BUILD/ZIRadazev.exe"
ZIR_TOOLS="$ZIR_BUILD"
publish="${ZIR_PUBLISH:-$ZIR_BUILD/native/tools/zir-publish/zir-publish}"
. "$ZIR_ROOT/tools/demo/install-lib.sh"

kInstallWaitS=180
kUninstallWaitS=90
kDeferredRemovalWaitS=45
kProcessGoneWaitS=30

for need in "$ZIR_EXE" "$publish" "$ZIR_TOOLS/tests/tls/zir_trust_ca.exe"; do
  [ -e "$need" ] || { echo "  FAIL: $need is missing (make all)"; exit 1; }
done

failures=0
. "$ZIR_ROOT/tests/e2e/lib.sh"
trap 'zir_stop_all; rm -rf "$ZIR_WORK"' EXIT

# Programs of this run's prefix whose command line matches.
none_left() {  # none_left <pattern>: waits until no such program runs
  local i=0
  while [ -n "$(prefix_pids "$1")" ]; do
    if [ $i -ge $((kProcessGoneWaitS * 5)) ]; then
      for p in $(prefix_pids "$1"); do echo "    still running: $(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline")"; done
      return 1
    fi
    sleep 0.2
    i=$((i + 1))
  done
}

rm -rf "$ZIR_WORK"
mkdir -p "$ZIR_WORK"
"$ZIR_ROOT/samples/build-samples.sh" "$ZIR_WORK/v1" 1.0.0.0 >/dev/null || exit 1
"$publish" build $(zir_sign_option) --source "$ZIR_WORK/v1/platform" --rules "$ZIR_ROOT/samples/platform.rules" \
  --out "$ZIR_WORK/pub" --volume-size 64k >/dev/null || exit 1
"$ZIR_ROOT/tests/tls/make-ca.sh" "$ZIR_WORK/tls" >/dev/null || exit 1
zir_make_prefix
zir_trust_ca "$ZIR_WORK/tls/ca.pem" || { echo "  FAIL: cannot trust the test CA"; exit 1; }
mkdir -p "$ZIR_WORK/www"
cp -R "$ZIR_WORK/pub/r" "$ZIR_WORK/www/r"
zir_start_test_server "$ZIR_WORK/www" "$ZIR_WORK/tls" || exit 1
inst="$ZIR_D/tavrin"

zir_new_installer installer "https://localhost:$test_port/" 'num=3\r\n'
zir_start_app
win=$(zir_wait_window "$kZirWindowWaitS" "Velmora-安装") || { fail "the installer window appears"; exit 1; }
zir_page_ready 60 || { fail "the page gets its drive list"; exit 1; }
zir_click "$win" "#startInstall"
m=$(zir_wait_message "$kInstallWaitS" "安装完成(1)" "安装失败,拉取列表失败" "安装失败,下载文件失败" "安装失败,提取文件失败")
check "the sample platform installs (got $m)" [ "$m" = "安装完成(1)" ]
zir_wait_exit 60
i=0
while [ -z "$(prefix_pids 'tavrin.VEDedadeRidezi')" ] && [ $i -lt 150 ]; do sleep 0.2; i=$((i + 1)); done
check "the platform's starter runs from the installation" [ -n "$(prefix_pids 'tavrin.VEDedadeRidezi')" ]
check "the desktop shortcuts were made" [ -f "$ZIR_DESKTOP/Velmora服务端.lnk" ]

link=$(zir_lnk "$inst/Uninstall.lnk")
target=$(sed -n 's/^target=//p' <<<"$link")
arguments=$(sed -n 's/^arguments=//p' <<<"$link")
workdir=$(sed -n 's/^workdir=//p' <<<"$link")
check "Uninstall.lnk runs D:\\tavrin\\ZIRadazev.exe -un in D:\\tavrin" \
  [ "$target $arguments|$workdir" = 'D:\tavrin\ZIRadazev.exe -un|D:\tavrin' ]
# Started as the shortcut starts it: from the installation's own folder.
app_dir="$inst"
app_win="$target"
zir_start_app $arguments
if win=$(zir_wait_window "$kZirWindowWaitS" "Velmora-卸载"); then
  i=0
  while [ "$(zir_probe "return t")" != 2 ] && [ $i -lt 150 ]; do sleep 0.2; i=$((i + 1)); done
  zir_click "$win" "#startInstall"
  m=$(zir_wait_message "$kUninstallWaitS" "卸载完成(1)" "卸载完成(2)" "卸载完成(3)")
  check "the page counts down after 卸载完成 (got $m)" eval '[ "${m#卸载完成}" != "$m" ]'
  check "the installer survives its own removal until its exit" kill -0 "$app_pid"
  check "the platform's programs were ended" none_left 'tavrin.VEDedadeRidezi'
  check "the desktop shortcuts are gone" eval '[ -z "$(ls "$ZIR_DESKTOP"/*.lnk 2>/dev/null)" ]'
  check "the uninstall entry is gone" [ -z "$(zir_reg_value InstallLocation)" ]
  zir_wait_exit 60
  check "the installer ends with code 0 (rc $app_rc)" [ "$app_rc" = 0 ]
  i=0
  while [ -e "$inst" ] && [ $i -lt $((kDeferredRemovalWaitS * 5)) ]; do sleep 0.2; i=$((i + 1)); done
  check "the removal at exit deletes the installation, its installer included" [ ! -e "$inst" ]
  check "the installer it was installed with stays" [ -f "$ZIR_E/installer/ZIRadazev.exe" ]
  # (The folder window the installation opened is the desktop shell's own.)
  check "no program of the installation and no removal command remains" none_left '^D:.tavrin|rd /s /q'
else
  fail "the uninstall window appears"
fi
zir_end_app

[ $failures -gt 0 ] && exit 1
exit 0
