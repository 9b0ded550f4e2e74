#!/bin/sh
# Installs every Debian package the build, the tests and the demo need.
# Idempotent and quiet; runs as root (CI) or through sudo when available.
set -eu

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# libgnutls30:i386 is only a recommendation of 32-bit Wine, but Wine's
# Schannel and its CNG ECDSA (the publisher signature check) run on it.
PKGS="g++-mingw-w64-i686 wine32:i386 libgnutls30:i386 wine64 wine xvfb xauth locales \
 cmake make clang libclang-rt-14-dev lld llvm googletest \
 chromium fonts-noto-cjk 7zip nginx xdotool imagemagick x11-utils \
 rapidjson-dev libssl-dev liblzma-dev libzstd-dev zstd libbenchmark-dev pkg-config python3 dpkg-dev \
 curl ca-certificates openssl time iproute2 vde2 strace"

need=0
dpkg --print-foreign-architectures | grep -qx i386 || { $SUDO dpkg --add-architecture i386; need=1; }

# deb-src lines, so the libcurl, 7-Zip and libzstd sources come from the same mirror.
src=/etc/apt/sources.list.d/debian.sources
if [ -f "$src" ] && ! grep -q '^Types:.*deb-src' "$src"; then
  $SUDO sed -i 's/^Types: deb$/Types: deb deb-src/' "$src"
  need=1
fi

for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || { need=1; break; }
done
if [ "$need" = 1 ]; then
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends $PKGS >/dev/null
fi

# Wine takes the ANSI code page from the locale: zh_CN.UTF-8 must be generated
# or Wine silently falls back to code page 1252.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf8$'; then
  grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null || echo 'zh_CN.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi
# The machine image carries Node.js with npm; a plain Debian one gets its own.
command -v npm >/dev/null 2>&1 || $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
exit 0
