#!/bin/sh
# Runs a command with an X display: a private Xvfb on a display it chooses
# itself when none is given, stopped by its process id afterwards, and the
# build's wineserver ended so that no Wine process outlives the run.
set -u
here=$(dirname "$0")
. "$here/env.sh"
. "$here/xvfb.sh"
xvfb_pid=""
if [ -z "${ZIR_KEEP_DISPLAY:-}" ] || [ -z "${DISPLAY:-}" ]; then
  zir_start_xvfb || exit 1
fi
"$@"
rc=$?
WINEPREFIX="$WINEPREFIX" wineserver -k >/dev/null 2>&1 || true
[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
exit $rc
