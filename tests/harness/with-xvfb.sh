#!/bin/sh
# Runs a command with an X display: a private Xvfb on a free display number
# when none is given, stopped by its process id afterwards, and the build's
# wineserver ended so that no Wine process outlives the run.
set -u
. "$(dirname "$0")/env.sh"
xpid=""
if [ -z "${ZIR_KEEP_DISPLAY:-}" ] || [ -z "${DISPLAY:-}" ]; then
  n=91
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xpid=$!
  export DISPLAY=":$n"
  i=0
  while [ ! -e "/tmp/.X11-unix/X$n" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
fi
"$@"
rc=$?
WINEPREFIX="$WINEPREFIX" wineserver -k >/dev/null 2>&1 || true
[ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
exit $rc
