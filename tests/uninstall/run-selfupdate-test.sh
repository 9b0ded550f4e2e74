#!/bin/sh
# Runs the self-update test binary under Wine against a loopback HTTP test
# server serving a scratch folder; the server is stopped by its process id.
#   run-selfupdate-test.sh <test.exe> [gtest arguments]
set -eu
exe=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work="$(cd "$(dirname "$exe")" && pwd)/selfupdate-work.$$"
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/files"
python3 "$root/tests/server/zir_test_server.py" --root "$work/files" --port-file "$work/ports" \
  --idle-timeout 300 --max-time 600 >/dev/null 2>"$work/server.log" &
pid=$!
i=0
while [ ! -s "$work/ports" ]; do
  i=$((i + 1))
  [ $i -le 200 ] || { echo "test server did not start"; cat "$work/server.log"; exit 1; }
  sleep 0.1
done
export ZIR_HTTP_PORT="$(awk '$1 == "http" { print $2 }' "$work/ports")"
export ZIR_SERVER_ROOT="$work/files"
rc=0
"$root/tests/harness/wine-run.sh" "$exe" "$@" || rc=$?
exit $rc
