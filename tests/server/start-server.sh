# Sourced by test scripts: starts the loopback test server in the background
# and waits until it has written its ports.
#   start_test_server <served folder> <work folder> [idle s] [total s] [more server options...]
# Sets server_pid, http_port and https_port (empty without --cert). The caller
# stops it by server_pid; it sets `root` to the repository first. Fails when the server does not come up in 20 s.
start_test_server() {
  _served=$1; _work=$2; _idle=${3:-300}; _total=${4:-900}
  shift 4 2>/dev/null || shift $#
  _root=${root:?the caller sets root to the repository}
  mkdir -p "$_work"
  rm -f "$_work/ports"
  python3 "$_root/tests/server/zir_test_server.py" --root "$_served" --port-file "$_work/ports" \
    --idle-timeout "$_idle" --max-time "$_total" "$@" >/dev/null 2>"$_work/server.log" &
  server_pid=$!
  _i=0
  while [ ! -s "$_work/ports" ]; do
    _i=$((_i + 1))
    if [ $_i -gt 200 ] || ! kill -0 "$server_pid" 2>/dev/null; then
      echo "test server did not start"; cat "$_work/server.log"; return 1
    fi
    sleep 0.1
  done
  http_port=$(awk '$1 == "http" { print $2 }' "$_work/ports")
  https_port=$(awk '$1 == "https" { print $2 }' "$_work/ports")
}
