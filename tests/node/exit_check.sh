#!/bin/sh
# No browser process may outlive the program, whether it returns with a view
# still alive or is killed; and with default settings the browser listens on
# no TCP port (DevTools goes over pipes), while a fixed ZIR_DEVTOOLS_PORT is
# taken. Usage: exit_check.sh <node_exit_probe.exe>
set -u
probe=$1
here=$(cd "$(dirname "$0")" && pwd)
harness="$here/../harness"
rc=0
# The probe's output goes to a file, not a pipe: Wine's own service processes
# started for it may hold a pipe open for as long as the Wine server runs.
log=$(mktemp)
holder=""
end_holder() {
  [ -n "$holder" ] || return 0
  kill "$holder" 2>/dev/null
  i=0
  while kill -0 "$holder" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.2; i=$((i + 1)); done
  kill -KILL "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  holder=""
}
# listeners <tag>: the local addresses of the TCP sockets in LISTEN state held
# by any process of the probe's browser. The browser runs in a session of its
# own, started by the probe's watchdog; the sockets are matched to the kernel's
# tables by inode. Fails when there is no such browser.
listeners() {
  local watchdog browser p inodes=""
  watchdog=$(pgrep -f -- "watchdog.sh.*$1" | head -1)
  [ -n "$watchdog" ] && [ -n "$(pgrep -P "$watchdog")" ] || return 1
  for browser in $(pgrep -P "$watchdog"); do
    for p in $(pgrep -s "$browser"); do
      inodes="$inodes $(ls -l "/proc/$p/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\].*/\1/p' | tr '\n' ' ')"
    done
  done
  awk -v list="$inodes" 'BEGIN { n = split(list, a, " "); for (i = 1; i <= n; i++) want[a[i]] = 1 }
    FNR > 1 && $4 == "0A" && ($10 in want) { print $2 }' /proc/net/tcp /proc/net/tcp6
}

for mode in return kill; do
  tag="node-exit-probe-$$-$mode"
  if [ "$mode" = return ]; then
    # A fixed DevTools port (free now) must be the one the browser takes.
    ZIR_DEVTOOLS_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    export ZIR_DEVTOOLS_PORT
  else
    unset ZIR_DEVTOOLS_PORT
    # Another program keeps the Wine server running, as in any real session:
    # the end of the killed program alone must end its browser.
    "$harness/wine-run.sh" "$probe" hold "node-exit-hold-$$" >/dev/null 2>&1 &
    holder=$!
  fi
  # The probe keeps its view alive until the release file appears.
  release=$(mktemp -u)
  # Emptied here: the background probe's own redirection may come late.
  : >"$log"
  "$harness/wine-run.sh" "$probe" "$mode" "$tag" "Z:$(printf '%s' "$release" | tr / '\\')" >"$log" 2>&1 &
  probe_pid=$!
  i=0
  while ! grep -q "view shown" "$log" && kill -0 "$probe_pid" 2>/dev/null && [ $i -lt 600 ]; do
    sleep 0.2
    i=$((i + 1))
  done
  if grep -q "view shown" "$log"; then
    if ! found=$(listeners "$tag"); then
      echo "$mode: the probe's browser was not found"; rc=1
    elif [ "$mode" = return ]; then
      # The check sees the fixed port's listener: it is not blind.
      [ -n "$found" ] || { echo "return: no listening socket seen with ZIR_DEVTOOLS_PORT set"; rc=1; }
    else
      [ -z "$found" ] || { echo "kill: the browser listens on TCP with default settings:" $found; rc=1; }
    fi
  fi
  touch "$release"
  wait "$probe_pid"
  code=$?
  rm -f "$release"
  out=$(cat "$log")
  case "$mode:$code" in
    return:0|kill:3) ;;
    *) echo "$mode: probe ended with $code: $out"; rc=1; end_holder; continue ;;
  esac
  echo "$out" | grep -q "view shown" || { echo "$mode: the view never showed a frame"; rc=1; }
  # The browser answered on the fixed port while the view was alive.
  if [ "$mode" = return ] && ! echo "$out" | grep -q "devtools port $ZIR_DEVTOOLS_PORT"; then
    echo "return: the browser did not take ZIR_DEVTOOLS_PORT=$ZIR_DEVTOOLS_PORT"; rc=1
  fi
  # The watchdog polls every 0.2 s and gives a closing browser at most 8 s:
  # allow 15.
  i=0
  while pgrep -f -- "$tag" >/dev/null && [ $i -lt 75 ]; do sleep 0.2; i=$((i + 1)); done
  if pgrep -f -- "$tag" >/dev/null; then
    echo "$mode: browser processes outlived the program:"
    pgrep -af -- "$tag"
    # What each watchdog still waits for: its Wine server, the program's
    # lifeline file, the browser.
    for w in $(pgrep -f -- "watchdog.sh.*$tag"); do
      set -- $(tr '\0' ' ' </proc/$w/cmdline 2>/dev/null)
      echo "watchdog $w: server $3, lifeline $6:"
      ps -o pid,ppid,stat,etime,cmd -p "$3" || echo "  the server is gone"
      [ -e "$6" ] && echo "  the lifeline is still there"
    done
    rc=1
  else
    echo "$mode: no browser process left after $((i * 2 / 10)) s"
  fi
  if [ -n "$holder" ]; then
    kill -0 "$holder" 2>/dev/null || { echo "$mode: the program keeping the Wine server ended early"; rc=1; }
    end_holder
  fi
done
rm -f "$log"
exit $rc
