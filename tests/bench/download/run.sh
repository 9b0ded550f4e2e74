#!/bin/sh
# Benchmark of the volume downloads (make bench): the package's volumes
# fetched one after the other and three at once, over loopback HTTPS from
# the test server holding every answer $ZIR_BENCH_DELAY seconds (default
# 0.3: a café's long round trips), printed as the speed-up of the parallel
# fetch. Times are taken inside Wine (engine_download_bench); each setting
# gets the best of $ZIR_BENCH_RUNS (default 3) tries, the machine being shared.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
: "${ZIR_BUILD:=$root/build}"
export ZIR_BUILD
bench="$ZIR_BUILD/tests/engine/engine_download_bench.exe"
[ -f "$bench" ] || { echo "download bench: $bench not built"; exit 1; }
volumes=${ZIR_BENCH_VOLUMES:-9}
volume_kb=${ZIR_BENCH_VOLUME_KB:-2048}
delay=${ZIR_BENCH_DELAY:-0.3}
runs=${ZIR_BENCH_RUNS:-3}
work="$ZIR_BUILD/bench-download.$$"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/www/r" "$work/own"
tls="$ZIR_BUILD/bench-tls"
"$root/tests/tls/make-ca.sh" "$tls"
"$root/tests/tls/trust-ca.sh" "$tls/ca.pem"
python3 - "$work/www/r" "$volumes" "$volume_kb" <<'PY'
import hashlib, json, os, sys
folder, n, kb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
listed = {}
for i in range(1, n + 1):
    body = os.urandom(kb * 1024)
    name = "%03d" % i
    with open(os.path.join(folder, "1_setup.7z." + name), "wb") as f:
        f.write(body)
    listed[name] = {"md5": hashlib.md5(body).hexdigest(), "size": len(body)}
with open(os.path.join(folder, "setup.update"), "w") as f:
    json.dump({"time": "1", "7z": listed}, f)
PY
. "$root/tests/server/start-server.sh"
start_test_server "$work/www" "$work/server" 120 900 --no-http \
  --cert "$tls/server.pem" --key "$tls/server.key" --delay "$delay"
port=$https_port
own=$(winepath -w "$work/own" 2>/dev/null)

args=""
for i in $(seq "$runs"); do args="$args 1 3"; done
out=$("$root/tests/harness/wine-run.sh" "$bench" "https://localhost:$port/" r "$own" $args)
serial=$(echo "$out" | awk '$1 == 1 { print $2 }' | sort -g | head -n 1)
parallel=$(echo "$out" | awk '$1 == 3 { print $2 }' | sort -g | head -n 1)
echo "volumes: $volumes x $volume_kb KiB, every answer held ${delay}s, $(nproc) cores"
echo "one at a time: ${serial}s; three at once: ${parallel}s"
awk -v a="$serial" -v b="$parallel" 'BEGIN { printf "parallel download speed-up: %.2fx (goal: close to 3x over a long round trip)\n", (b > 0) ? a / b : 0 }'
