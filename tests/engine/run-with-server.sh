#!/bin/sh
# Runs an engine test binary under Wine with a loopback HTTPS test server
# (tests/server, its certificate from the test CA trusted in this build's
# prefix) serving a fresh folder the test fills in. The test learns the port
# and the folder from ZIR_TEST_HTTPS_PORT and ZIR_TEST_WWW. The server is
# stopped by its process id on the way out.
#   run-with-server.sh <test.exe> [gtest arguments]
set -eu
exe=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work="$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe" .exe)-work.$$"
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
  rm -rf "$work"
}
trap 'cleanup; exit 1' INT TERM
mkdir -p "$work/www"
tls="$(dirname "$work")/tls"
"$root/tests/tls/make-ca.sh" "$tls"
"$root/tests/tls/trust-ca.sh" "$tls/ca.pem"
. "$root/tests/server/start-server.sh"
start_test_server "$work/www" "$work" 300 900 --no-http --cert "$tls/server.pem" --key "$tls/server.key" || exit 1
pid=$server_pid
# On request, the sample platform published into the served folder (channel
# "r"), as the publisher would put it on the download server.
if [ "${ZIR_TEST_PUBLISH_SAMPLES:-0}" = 1 ]; then
  publish="${ZIR_PUBLISH:-$ZIR_BUILD/native/tools/zir-publish/zir-publish}"
  if [ -x "$publish" ]; then
    "$root/samples/build-samples.sh" "$work/samples" 1.0.0.0 >/dev/null
    "$publish" build --source "$work/samples/platform" --rules "$root/samples/platform.rules" \
      --out "$work/www" --time 1766000000021 --volume-size 24k >/dev/null
    "$root/samples/build-samples.sh" "$work/samples2" 2.0.0.0 >/dev/null
    "$publish" build --source "$work/samples2/platform" --rules "$root/samples/platform.rules" \
      --out "$work/www" --channel v2 --time 1766000000022 --volume-size 24k >/dev/null
    # Both releases again in smaller volumes and without the per-file store:
    # an update takes the volumes, and there are enough of them for the first
    # ones to be extracted while a later one is still on its way.
    "$publish" build --source "$work/samples/platform" --rules "$root/samples/platform.rules" \
      --out "$work/www" --channel small --time 1766000000021 --volume-size 8k --no-files >/dev/null
    "$publish" build --source "$work/samples2/platform" --rules "$root/samples/platform.rules" \
      --out "$work/www" --channel small2 --time 1766000000022 --volume-size 8k --no-files >/dev/null
  else
    echo "run-with-server: $publish not built (make native); package tests are skipped"
  fi
fi
export ZIR_TEST_HTTPS_PORT="$https_port"
export ZIR_TEST_WWW="$work/www"
set +e
"$root/tests/harness/wine-run.sh" "$exe" "$@"
rc=$?
cleanup
exit $rc
