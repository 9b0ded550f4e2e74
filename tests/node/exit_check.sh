#!/bin/sh
# No browser process may outlive the program, whether it returns with a view
# still alive or is killed. Usage: exit_check.sh <node_exit_probe.exe>
set -u
probe=$1
here=$(cd "$(dirname "$0")" && pwd)
harness="$here/../harness"
rc=0
for mode in return kill; do
  tag="node-exit-probe-$$-$mode"
  if [ "$mode" = return ]; then
    # A fixed DevTools port (free now) must be the one the browser takes.
    ZIR_DEVTOOLS_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    export ZIR_DEVTOOLS_PORT
  else
    unset ZIR_DEVTOOLS_PORT
  fi
  out=$("$harness/wine-run.sh" "$probe" "$mode" "$tag" 2>&1)
  code=$?
  case "$mode:$code" in
    return:0|kill:3) ;;
    *) echo "$mode: probe ended with $code: $out"; rc=1; continue ;;
  esac
  echo "$out" | grep -q "view shown" || { echo "$mode: the view never showed a frame"; rc=1; }
  # The browser answered on the fixed port while the view was alive.
  if [ "$mode" = return ] && ! echo "$out" | grep -q "devtools port $ZIR_DEVTOOLS_PORT"; then
    echo "return: the browser did not take ZIR_DEVTOOLS_PORT=$ZIR_DEVTOOLS_PORT"; rc=1
  fi
  # The watchdog polls every 0.2 s and gives a closing browser 3 s: allow 15.
  i=0
  while pgrep -f -- "$tag" >/dev/null && [ $i -lt 75 ]; do sleep 0.2; i=$((i + 1)); done
  if pgrep -f -- "$tag" >/dev/null; then
    echo "$mode: browser processes outlived the program:"
    pgrep -af -- "$tag"
    rc=1
  else
    echo "$mode: no browser process left after $((i * 2 / 10)) s"
  fi
done
exit $rc
