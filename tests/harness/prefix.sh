#!/bin/sh
# Creates (once) the disposable Wine prefix of a build folder: code page 936,
# drive D: as a fixed disk mapped to $ZIR_SANDBOX/d (and E: to .../e), CJK
# font substitutes. Safe to call from parallel tests: creation is locked.
set -eu
. "$(dirname "$0")/env.sh"
mkdir -p "$ZIR_BUILD" "$ZIR_SANDBOX/d" "$ZIR_SANDBOX/e"
exec 9>"$ZIR_BUILD/.wineprefix.lock"
flock 9
# Wine's default Internet settings ask for proxy auto-detection, which the
# HTTP client would try (DHCP and DNS look-ups beyond loopback). Test prefixes
# connect directly; a test that wants a proxy sets one in a private HKCU.
# Done apart from the creation, so prefixes made before get it too.
direct_connections() {
  wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
    /v DefaultConnectionSettings /t REG_BINARY /d 46000000010000000100000000000000000000000000000000000000 /f \
    >/dev/null 2>&1 && touch "$WINEPREFIX/.zir-direct"
}
if [ -f "$WINEPREFIX/.zir-ready" ]; then
  [ -f "$WINEPREFIX/.zir-direct" ] || direct_connections
  exit 0
fi
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 || true
wineserver -w
# Wine links the user's Desktop, Documents, ... to $HOME: shortcuts the tests
# make must stay inside the prefix, so those become plain folders.
for link in "$WINEPREFIX"/drive_c/users/*/*; do
  if [ -L "$link" ]; then rm -f "$link" && mkdir -p "$link"; fi
done
for letter in d e; do
  ln -sfn "$ZIR_SANDBOX/$letter" "$WINEPREFIX/dosdevices/$letter:"
  wine reg add 'HKLM\Software\Wine\Drives' /v "$letter:" /t REG_SZ /d hd /f >/dev/null 2>&1
done
for face in SimSun NSimSun "Microsoft YaHei" SimHei "MS Shell Dlg" "MS Shell Dlg 2"; do
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' /v "$face" /t REG_SZ /d "Noto Sans CJK SC" /f >/dev/null 2>&1
done
direct_connections
wineserver -w
touch "$WINEPREFIX/.zir-ready"
