#!/bin/sh
# Runs a transfer test binary under Wine against local servers: one HTTP +
# HTTPS server with a certificate from the test CA (trusted in this build's
# Wine prefix only), one HTTPS server with a self-signed certificate and one
# whose certificate names another host; the first also runs a CONNECT proxy
# to loopback. Everything started here is stopped by process id on the way out.
#   run-transfer-test.sh <test.exe> [gtest arguments]
set -eu
exe=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work="$(cd "$(dirname "$exe")" && pwd)/transfer-work.$$"
# The build folder (and so the Wine prefix) the binary belongs to.
if [ -z "${ZIR_BUILD:-}" ]; then
  d=$(dirname "$work")
  while [ "$d" != "/" ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done
  ZIR_BUILD=$d
fi
export ZIR_BUILD
server="$root/tests/server/zir_test_server.py"
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/files"
tls="$(dirname "$work")/tls"
"$root/tests/tls/make-ca.sh" "$tls"
"$root/tests/tls/trust-ca.sh" "$tls/ca.pem"
printf 'hello\n' >"$work/files/hello.txt"
# A volume to break off and resume: 3,000,000 bytes that differ everywhere.
python3 -c 'import sys, hashlib; sys.stdout.buffer.write(b"".join(hashlib.md5(b"%d" % i).digest() for i in range(187500)))' \
  >"$work/files/volume.bin"
cp "$work/files/hello.txt" "$work/files/stalled.bin"

start() {  # name, extra arguments...
  name=$1
  shift
  python3 "$server" --root "$work/files" --port-file "$work/$name.ports" --idle-timeout 300 --max-time 900 "$@" \
    >/dev/null 2>"$work/$name.log" &
  pids="$pids $!"
}
start main --cert "$tls/server.pem" --key "$tls/server.key" --proxy
start untrusted --no-http --cert "$tls/untrusted.pem" --key "$tls/untrusted.key"
start wronghost --no-http --cert "$tls/wronghost.pem" --key "$tls/wronghost.key"
for name in main untrusted wronghost; do
  i=0
  while [ ! -s "$work/$name.ports" ]; do
    i=$((i + 1))
    [ $i -le 200 ] || { echo "server $name did not start"; cat "$work/$name.log"; exit 1; }
    sleep 0.1
  done
done
port() { awk -v s="$2" '$1 == s { print $2 }' "$work/$1.ports"; }
export ZIR_HTTP_PORT="$(port main http)" ZIR_HTTPS_PORT="$(port main https)"
export ZIR_UNTRUSTED_PORT="$(port untrusted https)" ZIR_WRONGHOST_PORT="$(port wronghost https)"
export ZIR_PROXY_PORT="$(port main proxy)"
"$root/tests/harness/wine-run.sh" "$exe" "$@"
