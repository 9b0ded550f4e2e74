# Sourced by the end-to-end suites (bash): the checks, waits and process
# lookups they all use. A suite keeps `failures` and its own `probe`.

fail() { echo "  FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "  ok: $*"; }
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# prefix_pids <pattern>: ids of matching processes that run in this suite's
# Wine prefix, so a suite never ends another prefix's programs.
prefix_pids() {
  local p
  for p in $(pgrep -f "$1"); do
    tr '\0' '\n' 2>/dev/null <"/proc/$p/environ" | grep -qx "WINEPREFIX=$WINEPREFIX" && echo "$p"
  done
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# wait_app_exit <seconds>: sets rc to the exit code of the program started as
# app_pid, or 124 when it runs on. Not for $(...): a subshell cannot wait for it.
wait_app_exit() {
  local i=0
  rc=124
  while kill -0 "$app_pid" 2>/dev/null; do
    [ $i -ge $(($1 * 10)) ] && return
    sleep 0.1
    i=$((i + 1))
  done
  wait "$app_pid"
  rc=$?
  app_pid=""
}

# wait_probe <expression> <expected JSON> <seconds>: until the page (read by
# the suite's `probe`) gives the expected value.
wait_probe() {
  local i=0
  while [ $i -lt $(($3 * 5)) ]; do
    [ "$(probe "$1")" = "$2" ] && return 0
    sleep 0.2
    i=$((i + 1))
  done
  echo "    page has $(probe "$1"), expected $2" >&2
  return 1
}
