#!/bin/sh
# CTest's emulator for Windows test binaries: runs one under the build's Wine
# prefix (created on first use) and passes its exit code through.
set -eu
if [ -z "${ZIR_BUILD:-}" ]; then
  d=$(pwd)
  while [ "$d" != "/" ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done
  # Nested build folders (the native one lives inside build/) point at the Windows one.
  [ -f "$d/CMakeCache.txt" ] && ZIR_BUILD="$d"
fi
. "$(dirname "$0")/env.sh"
"$(dirname "$0")/prefix.sh"
exec wine "$@"
