#!/bin/sh
# Builds the sample platform, ready for zir-publish:
#
#   samples/build-samples.sh <out> [version]     (version: a.b.c.d, default 1.0.0.0)
#
# <out>/platform/ holds the platform as it is to be installed: the programs
# cross-built for Windows (server with a version resource, console, starter,
# web server stand-in, a client plug-in library), the client modules'
# config.ini files, the web service files, a nested 7z archive, ktupdate.dat
# and an .update file. Another version gives programs with other bytes, as a
# new release would.
set -eu
out=${1:?usage: build-samples.sh <out> [version]}
version=${2:-1.0.0.0}
here=$(cd "$(dirname "$0")" && pwd)
CXX=${ZIR_MINGW_CXX:-i686-w64-mingw32-g++-posix}
CC=${ZIR_MINGW_CC:-i686-w64-mingw32-gcc-posix}
WINDRES=${ZIR_WINDRES:-i686-w64-mingw32-windres}
SEVENZIP=${ZIR_7Z:-7zz}

case "$version" in
  *[!0-9.]*|"") echo "build-samples: version must be a.b.c.d" >&2; exit 2 ;;
esac
IFS=. read -r va vb vc vd <<EOF2
$version
EOF2
: "${vb:=0}" "${vc:=0}" "${vd:=0}"

obj="$out/obj"
plat="$out/platform"
rm -rf "$plat" "$obj"
mkdir -p "$obj" "$plat"
cp -R "$here/platform/." "$plat/"

# program <relative path> <description>
program() {
  rel=$1 desc=$2
  name=$(basename "$rel" .exe)
  "$WINDRES" -DVER_A="$va" -DVER_B="$vb" -DVER_C="$vc" -DVER_D="$vd" \
    -DVER_TEXT="\\\"$version\\\"" -DVER_DESCRIPTION="\\\"$desc\\\"" \
    -O coff -o "$obj/$name.res" "$here/programs/program.rc"
  mkdir -p "$plat/$(dirname "$rel")"
  "$CXX" -O2 -s -static -mwindows -DZIR_SAMPLE_VERSION="\"$version\"" \
    -o "$plat/$rel" "$here/programs/program.cpp" "$obj/$name.res"
}

program "服务端/KTCoreServer.exe" "Velmora server"
program "控制台/KTCoreConsole.exe" "Velmora console"
program "VEDedadeRidezi.exe" "Velmora starter"
program "WebService/nginx.exe" "Velmora web server"
"$CC" -O2 -s -shared -DZIR_SAMPLE_VERSION="\"$version\"" -o "$plat/KTCoreClient/plugin.dll" "$here/programs/plugin.c"

# The nested archive: one top folder named like the archive, unpacked in place.
mkdir -p "$plat/plugins"
printf 'version=%s\r\n' "$version" > "$obj/version.txt"
rm -rf "$obj/archive" && mkdir -p "$obj/archive" && cp -R "$here/archives/tools" "$obj/archive/"
cp "$obj/version.txt" "$obj/archive/tools/version.txt"
(cd "$obj/archive" && "$SEVENZIP" a -t7z -bd -y "$(cd "$plat/plugins" && pwd)/tools.7z" tools >/dev/null)
printf 'ktupdate %s\r\nchannel=r\r\n' "$version" > "$plat/ktupdate.dat"
rm -rf "$obj"
echo "sample platform $version in $plat"
