#!/bin/sh
# Runs the self-update test binary under Wine against a loopback HTTPS test
# server (its certificate from the test CA trusted in this build's prefix)
# serving a scratch folder; the server is stopped by its process id.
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
tls="$(dirname "$work")/tls"
"$root/tests/tls/make-ca.sh" "$tls"
"$root/tests/tls/trust-ca.sh" "$tls/ca.pem"
. "$root/tests/server/start-server.sh"
start_test_server "$work/files" "$work" 300 600 --no-http --cert "$tls/server.pem" --key "$tls/server.key" || exit 1
pid=$server_pid
export ZIR_HTTPS_PORT="$https_port"
export ZIR_SERVER_ROOT="$work/files"
rc=0
"$root/tests/harness/wine-run.sh" "$exe" "$@" || rc=$?
exit $rc
