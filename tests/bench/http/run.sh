#!/bin/sh
# Benchmarks of the HTTP client and the digests, one run each, as ratios:
#  - a 1 GiB download over loopback HTTP and HTTPS into a file: HttpRequest
#    under Wine vs the curl command-line tool against the same server
#    (throughput ratio, goal >= 0.9), with our process's peak private bytes;
#  - Md5OfFile of that 1 GiB file vs GNU md5sum (goal >= 0.9).
# Times are taken inside each program, so Wine's start-up is not counted;
# each side gets the best of $ZIR_BENCH_RUNS (default 3) tries, since the
# machine is shared and loopback figures wander.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
: "${ZIR_BUILD:=$root/build}"
export ZIR_BUILD
bench="$ZIR_BUILD/tests/http/http_bench.exe"
[ -f "$bench" ] || { echo "http bench: $bench not built"; exit 1; }
size_mb=${ZIR_BENCH_MB:-1024}
runs=${ZIR_BENCH_RUNS:-3}
work="$ZIR_BUILD/bench-http.$$"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/www"
tls="$ZIR_BUILD/bench-tls"
"$root/tests/tls/make-ca.sh" "$tls"
"$root/tests/tls/trust-ca.sh" "$tls/ca.pem"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/www/big.bin"
. "$root/tests/server/start-server.sh"
start_test_server "$work/www" "$work/server" 120 3600 \
  --cert "$tls/server.pem" --key "$tls/server.key"
wine_out=$(winepath -w "$work/ours.bin" 2>/dev/null)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
mbps() { awk -v s="$1" -v m="$size_mb" 'BEGIN { printf "%.0f", (s > 0) ? m / s : 0 }'; }

best() { sort -g | head -n 1; }  # the shortest of the times on stdin

for scheme in http https; do
  if [ $scheme = http ]; then url="http://127.0.0.1:$http_port/big.bin"; else url="https://localhost:$https_port/big.bin"; fi
  theirs=$(for i in $(seq "$runs"); do
    curl -s --cacert "$tls/ca.pem" -o "$work/curl.bin" -w '%{time_total}\n' "$url"
    rm -f "$work/curl.bin"
  done | best)
  lines=$(for i in $(seq "$runs"); do
    "$root/tests/harness/wine-run.sh" "$bench" download "$url" "$wine_out" | tr -d '\r'
  done)
  ours=$(echo "$lines" | awk '{ print $2 }' | best)
  peak=$(echo "$lines" | awk '{ print $6 }' | sort -g | tail -n 1)
  echo "$scheme download ${size_mb} MiB: HttpRequest $(mbps "$ours") MiB/s, curl $(mbps "$theirs") MiB/s," \
    "ratio $(ratio "$theirs" "$ours") (goal >= 0.9); our peak private memory ${peak} MiB"
done

cat "$work/ours.bin" >/dev/null  # both digests read from the page cache
theirs=$(for i in $(seq "$runs"); do
  start=$(date +%s.%N)
  md5sum "$work/ours.bin" >"$work/md5sum.txt"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
done | best)
theirs_md5=$(cut -c1-32 "$work/md5sum.txt")
lines=$(for i in $(seq "$runs"); do
  "$root/tests/harness/wine-run.sh" "$bench" md5 "$(winepath -w "$work/ours.bin" 2>/dev/null)" | tr -d '\r'
done)
ours=$(echo "$lines" | awk '{ print $2 }' | best)
ours_md5=$(echo "$lines" | head -n 1 | awk '{ print tolower($4) }')
same=no; [ "$ours_md5" = "$theirs_md5" ] && same=yes
echo "md5 of ${size_mb} MiB: Md5OfFile $(mbps "$ours") MiB/s, md5sum $(mbps "$theirs") MiB/s," \
  "ratio $(ratio "$theirs" "$ours") (goal >= 0.9); digests equal: $same"
