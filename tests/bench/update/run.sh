#!/bin/bash
# Benchmark of an update through the per-file store (make bench), one run,
# printed beside its goals. Releases are published (signed, with their
# store) by zir-publish and served by nginx over HTTPS on loopback; every
# run is the real installer unattended (/S), timed start to exit, its bytes
# summed from nginx's access log.
#  1. a full install of release 1 (default 1 GiB in 10,000 files): the
#     volumes;
#  2. the update to release 2, 1% of the files changed: bytes fetched
#     against the changed files' encoded bytes plus the index
#     (goal <= 1.1x), time against the full install (goal <= 10%);
#  3. a run with nothing new: bytes fetched (goal <= 1 MiB);
#  4. what the flushes before the commit cost: the 1% update and the full
#     install again without them (ZIR_BENCH_NO_FLUSH, heard by test builds
#     only) against the same runs with them (goal: under 5% on both). The
#     update's two sides are updates 2 -> 3 and 3 -> 4 (releases 3 and 4 hold
#     the contents of 1 and 2), the faster flushed one of 1 -> 2 and 3 -> 4.
# ZIR_BENCH_MB, ZIR_BENCH_FILES and ZIR_BENCH_CHANGED_PERCENT scale it.
set -u
here=$(cd "$(dirname "$0")" && pwd)
ZIR_ROOT=$(cd "$here/../../.." && pwd)
: "${ZIR_BUILD:=$ZIR_ROOT/build}"
if [ -z "${DISPLAY:-}" ]; then
  exec "$ZIR_ROOT/tests/harness/with-xvfb.sh" "$0" "$@"
fi
ZIR_WORK="$ZIR_BUILD/bench-update"
ZIR_EXE="$ZIR_BUILD/ZIRadazev.exe"
ZIR_TOOLS="$ZIR_BUILD"
publish="${ZIR_PUBLISH:-$ZIR_BUILD/native/tools/zir-publish/zir-publish}"
. "$ZIR_ROOT/tools/demo/install-lib.sh"
megabytes=${ZIR_BENCH_MB:-1024}
files=${ZIR_BENCH_FILES:-10000}
percent=${ZIR_BENCH_CHANGED_PERCENT:-1}
kVolumeSize=64m
kRunWaitS=1800

for need in "$ZIR_EXE" "$publish" "$ZIR_TOOLS/tests/tls/zir_trust_ca.exe"; do
  [ -e "$need" ] || { echo "bench update: $need is missing (make all)"; exit 1; }
done
finish() {
  zir_stop_all
  rm -rf "$ZIR_WORK/source" "$ZIR_WORK/www" "$ZIR_WORK"/pub-[1-4] "$ZIR_WORK/sandbox"
}
trap finish EXIT
now() { date +%s.%N; }
calc() { python3 -c "import sys; print(eval(sys.argv[1]))" "$1"; }
access_log="$ZIR_WORK/nginx/logs/access.log"
mark() { log_mark=$(wc -l <"$access_log"); }
# Body bytes nginx sent since the last mark.
sent() { tail -n +$((log_mark + 1)) "$access_log" | awk '{ s += $10 } END { print s + 0 }'; }
requests() { tail -n +$((log_mark + 1)) "$access_log" | wc -l; }
serve() {  # serve <release>
  rm -rf "$ZIR_WORK/www/r"
  cp -R "$ZIR_WORK/pub-$1/r" "$ZIR_WORK/www/r"
}
# run <installer folder>: an unattended install onto D:, timed; sets took.
run() {
  zir_new_installer "$1" "$url" 'num=3\r\n'
  local t0
  t0=$(now)
  zir_start_app /S /drive=D
  zir_wait_exit "$kRunWaitS" || { echo "bench update: the run did not end"; exit 1; }
  took=$(calc "$(now) - $t0")
  # The run's log stays for a look at where its time went.
  iconv -f GBK -t UTF-8 -c <"$(zir_temp_dir)/ZIRadazev.log" | tr -d '\r' >"$ZIR_WORK/$1.log" 2>/dev/null
  [ "$app_rc" = 0 ] || { echo "bench update: the run ended with code $app_rc"; exit 1; }
}

rm -rf "$ZIR_WORK"
mkdir -p "$ZIR_WORK"
echo "scale: ${megabytes} MiB in $files files, ${percent}% of them changed"
changed=$(python3 "$here/make-releases.py" "$ZIR_WORK/source" "$megabytes" "$files" "$percent") || exit 1
for r in 1 2 3 4; do
  "$publish" build $(zir_sign_option) --source "$ZIR_WORK/source/$(((r - 1) % 2 + 1))" --out "$ZIR_WORK/pub-$r" \
    --time "176600000000$r" --volume-size "$kVolumeSize" --level 1 >/dev/null || exit 1
done
# The objects release 2 changes and what they weigh, with its index.
read -r changed_bytes index_bytes <<<"$(python3 - "$ZIR_WORK/pub-1/r" "$ZIR_WORK/pub-2/r" <<'PY'
import json, sys
def read(chan):
    lst = json.load(open(chan + "/setup.update", encoding="gbk"))
    return json.load(open(chan + "/" + lst["files"]["name"], encoding="gbk")), lst["files"]["size"]
(a, _), (b, size) = read(sys.argv[1]), read(sys.argv[2])
objects = {e["o"]: e["z"] for k, e in b["files"].items() if "o" in e and a["files"].get(k, {}).get("o") != e["o"]}
if "manifest" in b:
    objects[b["manifest"]["o"]] = b["manifest"]["z"]
print(sum(objects.values()), size)
PY
)"
"$ZIR_ROOT/tests/tls/make-ca.sh" "$ZIR_WORK/tls" >/dev/null || exit 1
mkdir -p "$ZIR_WORK/www"
port=$(zir_free_port)
zir_start_nginx "$ZIR_WORK/www" "$port" "$ZIR_WORK/tls" || exit 1
url="https://localhost:$port/"
zir_make_prefix
zir_trust_ca "$ZIR_WORK/tls/ca.pem" || exit 1

serve 1
mark
run full
full_s=$took full_bytes=$(sent)
serve 2
mark
run update
update_s=$took update_bytes=$(sent) update_requests=$(requests)
mark
run again
none_s=$took none_bytes=$(sent)

# The flushes' cost.
unflushed() {
  export ZIR_BENCH_NO_FLUSH=1
  run "$1"
  unset ZIR_BENCH_NO_FLUSH
}
serve 3
unflushed update-bare
update_bare_s=$took
serve 4
run update-flushed
update_flushed_s=$(calc "min($update_s, $took)")
rm -rf "$ZIR_D/tavrin"
unflushed full-bare
full_bare_s=$took

mib() { calc "'%.1f MiB' % ($1 / 1048576)"; }
goal() { [ "$(calc "$1")" = True ] && echo "met" || echo "NOT met"; }
echo "full install of release 1:  $(calc "'%.1f' % $full_s") s, $(mib "$full_bytes") fetched (the volumes)"
echo "update to release 2 ($changed files changed): $(calc "'%.1f' % $update_s") s, $(mib "$update_bytes") fetched in $update_requests requests"
echo "  changed files' encoded bytes $(mib "$changed_bytes") + index $(mib "$index_bytes")"
echo "  update bytes / (changed encoded + index): $(calc "'%.3f' % ($update_bytes / ($changed_bytes + $index_bytes))")x" \
  "(goal <= 1.1x: $(goal "$update_bytes <= 1.1 * ($changed_bytes + $index_bytes)"))"
echo "  update time / full install time: $(calc "'%.3f' % ($update_s / $full_s)")" \
  "(goal <= 0.10: $(goal "$update_s <= 0.10 * $full_s"))"
echo "  update bytes / full install bytes: $(calc "'%.4f' % ($update_bytes / $full_bytes)")"
echo "nothing new: $(calc "'%.1f' % $none_s") s, $none_bytes bytes fetched (goal <= 1 MiB: $(goal "$none_bytes <= 1048576"))"
flush_cost() { calc "'%+.1f%%' % (($1 / $2 - 1) * 100)"; }
echo "flushes before the commit: full install $(calc "'%.1f' % $full_s") s against $(calc "'%.1f' % $full_bare_s") s" \
  "without, $(flush_cost "$full_s" "$full_bare_s") (goal < 5%: $(goal "$full_s < 1.05 * $full_bare_s"));" \
  "1% update $(calc "'%.1f' % $update_flushed_s") s against $(calc "'%.1f' % $update_bare_s") s without," \
  "$(flush_cost "$update_flushed_s" "$update_bare_s") (goal < 5%: $(goal "$update_flushed_s < 1.05 * $update_bare_s"))"
# Where the update's time went, from its log: the list, the installation
# folder's permissions (every run walks the tree), the index and every
# entry's decision, the objects, and the placement to the end.
python3 - "$ZIR_WORK/update.log" <<'PY'
import re, sys
from datetime import datetime
marks = {}
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.match(r"(\S+ \S+) (.*)", line)
    if not m:
        continue
    t = datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
    text = m.group(2)
    for key, start in (("start", "start: install"), ("list", "http: GET"), ("planned", "file store: "),
                       ("acquired", "file store: release"), ("end", "summary:")):
        if text.startswith(start) and key not in marks:
            marks[key] = t
    if ".files -> status" in text and "index" not in marks:
        marks["index"] = t
if len(marks) == 6:
    print("  update's time: %.1f s to the list, %.1f s securing the installation folder (before the index"
          " request), %.1f s index and decisions, %.1f s objects, %.1f s placing and committing" % (
              marks["list"] - marks["start"], marks["index"] - marks["list"], marks["planned"] - marks["index"],
              marks["acquired"] - marks["planned"], marks["end"] - marks["acquired"]))
PY
