#!/bin/sh
# Runs the folder-security test binary under Wine with a folder of Unix
# symbolic links made beforehand: Wine 8 makes no junctions itself, but
# shows a symbolic link as a reparse point. The test learns the folder (as
# Wine sees it, through Z:) from ZIR_TEST_LINKS: it holds "target\" and,
# leading to it, the link "tavrin\temp\sub\link"; and "outside\" with,
# leading to it, "journal\start" and, in the installation
# "journal\tavrin\", "inside" and "made\link".
#   run-with-links.sh <test.exe> [gtest arguments]
set -eu
exe=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work="$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe" .exe)-links.$$"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/target" "$work/tavrin/temp/sub"
ln -s "$work/target" "$work/tavrin/temp/sub/link"
mkdir -p "$work/outside" "$work/journal/tavrin/made"
ln -s "$work/outside" "$work/journal/start"
ln -s "$work/outside" "$work/journal/tavrin/inside"
ln -s "$work/outside" "$work/journal/tavrin/made/link"
ZIR_TEST_LINKS="Z:$(printf '%s' "$work" | tr / '\\')"
export ZIR_TEST_LINKS
set +e
"$root/tests/harness/wine-run.sh" "$exe" "$@"
