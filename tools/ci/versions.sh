#!/bin/sh
# Prints the versions of the outside pieces a run used: Wine, Chromium (the
# browser our node.dll drives in the tests), MinGW-w64, 7-Zip (the decoder
# source the archiver is built from, and the 7zz that makes the test archives)
# and curl (the source libcurl.dll is built from).
build=${ZIR_BUILD:-build}
first() { "$@" 2>/dev/null | head -n 1; }
# The cached folders are named after the source version: <cache>/7zip-<v>/C, <cache>/curl-<v>-<key>/libcurl.dll
sevenzip=$(sed -n 's|.*/7zip-\([^/]*\)/C$|\1|p' "$build/7zip-source.path" 2>/dev/null)
curl=$(sed -n 's|.*/curl-\(.*\)-[0-9a-f]\{16\}/libcurl.dll$|\1|p' "$build/libcurl.path" 2>/dev/null)
echo "---- versions ----"
printf '%-10s %s\n' "Wine" "$(first wine --version)"
printf '%-10s %s\n' "Chromium" "$(first chromium --version)"
printf '%-10s %s\n' "MinGW" "$(first i686-w64-mingw32-g++-posix --version), mingw-w64 $(dpkg-query -W -f '${Version}' mingw-w64-i686-dev 2>/dev/null)"
printf '%-10s %s\n' "7-Zip" "decoder source ${sevenzip:-?}; 7zz $(7zz 2>/dev/null | sed -n 's/^7-Zip[^0-9]*\([0-9.]*\).*/\1/p' | head -n 1)"
printf '%-10s %s\n' "curl" "libcurl source ${curl:-?}"
