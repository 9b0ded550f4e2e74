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
#     the contents of 1 and 2) against the mean of 1 -> 2 and 3 -> 4 with
#     them; the full install without them against the mean of the first
#     full install and one more after it (a drift in the machine's load
#     weighs on both sides alike);
#  5. rebuilt programs: release 5 adds the installer, node.dll and
#     7-zip32.dll built at an older commit (ZIR_BENCH_OLD_PROGRAMS, default
#     HEAD~40; built once and kept in the build folder) and 20 data tables
#     to release 4; release 6 has them as this build made them and every
#     table edited a little. 5 → 6 by patches against 5 → 6 from whole
#     objects (the same release published without patches, from the same
#     installation): bytes from the store against the changed files' xz
#     objects (goal <= 0.35x), update time against the whole objects' (goal
#     <= 1x), peak working set against the full install's (goal <= 1x).
# ZIR_BENCH_MB, ZIR_BENCH_FILES and ZIR_BENCH_CHANGED_PERCENT scale it.
set -u
. "$(dirname "$0")/../bench-lib.sh" update "$@"
ZIR_EXE="$ZIR_BUILD/ZIRadazev.exe"
megabytes=${ZIR_BENCH_MB:-1024}
files=${ZIR_BENCH_FILES:-10000}
percent=${ZIR_BENCH_CHANGED_PERCENT:-1}
kVolumeSize=64m
kRunWaitS=1800

zir_bench_need
watcher=""
finish() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null
  zir_stop_all
  rm -rf "$ZIR_WORK/source" "$ZIR_WORK/www" "$ZIR_WORK"/pub-* "$ZIR_WORK/sandbox" "$ZIR_WORK/rebuilt" \
    "$ZIR_WORK/channel" "$ZIR_WORK/snapshot"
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
# watch_peak <installer folder>: the run's highest working set (KiB) into
# $ZIR_WORK/peak-<folder>. The kernel keeps the high-water mark (VmHWM), so
# the last reading before the process ends is its peak.
watch_peak() {
  local p v
  while kill -0 "$app_pid" 2>/dev/null; do
    for p in $(pgrep -f "$1\\\\ZIRadazev.exe" 2>/dev/null); do
      v=$(awk '/^VmHWM/ { print $2 }' "/proc/$p/status" 2>/dev/null)
      [ -n "$v" ] && echo "$v" >"$ZIR_WORK/peak-$1"
    done
    sleep 0.2
  done
}
# run <installer folder>: an unattended install onto D:, timed; sets took.
run() {
  zir_new_installer "$1" "$url" 'num=3\r\n'
  local t0
  t0=$(now)
  zir_start_app /S /drive=D
  watch_peak "$1" &
  watcher=$!
  zir_wait_exit "$kRunWaitS" || { echo "bench update: the run did not end"; exit 1; }
  took=$(calc "$(now) - $t0")
  wait "$watcher"
  watcher=""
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
update_flushed_s=$(calc "($update_s + $took) / 2")
rm -rf "$ZIR_D/tavrin"
unflushed full-bare
full_bare_s=$took
rm -rf "$ZIR_D/tavrin"
run full-flushed
full_flushed_s=$(calc "($full_s + $took) / 2")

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
echo "flushes before the commit: full install $(calc "'%.1f' % $full_flushed_s") s against $(calc "'%.1f' % $full_bare_s") s" \
  "without, $(flush_cost "$full_flushed_s" "$full_bare_s") (goal < 5%: $(goal "$full_flushed_s < 1.05 * $full_bare_s"));" \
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

# ---------------------------------------------------------------------------
# 5. Rebuilt programs. The programs of an older commit are built once (the
# installer target brings node.dll and 7-zip32.dll, the blobs it carries)
# and kept in the build folder.
old_rev=$(git -C "$ZIR_ROOT" rev-parse "${ZIR_BENCH_OLD_PROGRAMS:-HEAD~40}") || exit 1
old_programs="$ZIR_BUILD/bench-programs/$old_rev"
if [ ! -f "$old_programs/ZIRadazev.exe" ]; then
  echo "building the programs of $old_rev (once)"
  old_src="$ZIR_BUILD/bench-programs/src-$old_rev" old_build="$ZIR_BUILD/bench-programs/build-$old_rev"
  rm -rf "$old_src" "$old_build" && mkdir -p "$old_src"
  git -C "$ZIR_ROOT" archive "$old_rev" | tar -x -C "$old_src" || exit 1
  export SOURCE_DATE_EPOCH
  SOURCE_DATE_EPOCH=$(git -C "$ZIR_ROOT" log -1 --format=%ct "$old_rev")
  (make -C "$old_src" BUILD="$old_build" "$old_build/CMakeCache.txt" &&
    cmake --build "$old_build" --target ZIRadazev -j8) >"$ZIR_WORK/old-programs.log" 2>&1 ||
    { echo "bench update: the programs of $old_rev do not build (see $ZIR_WORK/old-programs.log)"; exit 1; }
  mkdir -p "$old_programs.tmp"
  cp "$old_build/ZIRadazev.exe" "$old_build/companions/node/node.dll" "$old_build/companions/7-zip32/7-zip32.dll" \
    "$old_programs.tmp/" || exit 1
  mv "$old_programs.tmp" "$old_programs"
  rm -rf "$old_src" "$old_build"
fi
mkdir -p "$ZIR_WORK/new-programs"
cp "$ZIR_EXE" "$ZIR_BUILD/companions/node/node.dll" "$ZIR_BUILD/companions/7-zip32/7-zip32.dll" \
  "$ZIR_WORK/new-programs/" || exit 1
python3 "$here/make-rebuilt.py" "$ZIR_WORK/source/2" "$old_programs" "$ZIR_WORK/new-programs" \
  "$ZIR_WORK/rebuilt" || exit 1
# fork_channel <from> <to>: a copy of a published channel whose volumes and
# store are linked (never rewritten) and whose lists and indexes are its own
# (a build rewrites them).
fork_channel() {
  cp -al "$1" "$2" || exit 1
  find "$2/r" -maxdepth 1 -type f ! -name '*_setup.7z.*' -exec sh -c 'cp "$1" "$1.own" && mv "$1.own" "$1"' _ {} \;
}
# One channel that goes on from release 4 (the contents of 2, installed
# last): release 5, then release 6 with its patches; and release 6 without
# patches in a copy of the channel as it was after 5.
fork_channel "$ZIR_WORK/pub-4" "$ZIR_WORK/channel"
"$publish" build $(zir_sign_option) --source "$ZIR_WORK/rebuilt/3" --out "$ZIR_WORK/channel" --time 1766000000005 \
  --volume-size "$kVolumeSize" --level 1 >/dev/null || exit 1
fork_channel "$ZIR_WORK/channel" "$ZIR_WORK/pub-5"
fork_channel "$ZIR_WORK/channel" "$ZIR_WORK/pub-6-objects"
"$publish" build $(zir_sign_option) --source "$ZIR_WORK/rebuilt/4" --out "$ZIR_WORK/pub-6-objects" --time 1766000000006 \
  --volume-size "$kVolumeSize" --level 1 --patch-from-releases 0 >/dev/null || exit 1
"$publish" build $(zir_sign_option) --source "$ZIR_WORK/rebuilt/4" --out "$ZIR_WORK/channel" --time 1766000000006 \
  --volume-size "$kVolumeSize" --level 1 >/dev/null || exit 1
mv "$ZIR_WORK/channel" "$ZIR_WORK/pub-6"
# The changed files' objects as published, and as xz at the publisher's
# default level (5) for a like-for-like figure.
read -r rebuilt_objects rebuilt_xz5 rebuilt_patches <<<"$(python3 - "$ZIR_WORK/pub-5/r" "$ZIR_WORK/pub-6/r" \
  "$ZIR_WORK/rebuilt/4" <<'PY'
import json, lzma, os, sys
def read(chan):
    lst = json.load(open(chan + "/setup.update", encoding="gbk"))
    return json.load(open(chan + "/" + lst["files"]["name"], encoding="gbk"))
a, b = read(sys.argv[1]), read(sys.argv[2])
changed = {k: e for k, e in b["files"].items() if "o" in e and a["files"].get(k, {}).get("o") != e["o"]}
objects = sum(e["z"] for e in changed.values())
xz5 = 0
for root, _, files in os.walk(sys.argv[3]):
    for f in files:
        if os.path.basename(root) in ("programs", "tables"):
            xz5 += len(lzma.compress(open(os.path.join(root, f), "rb").read(), preset=5))
print(objects, xz5, sum(1 for e in changed.values() if e.get("p")))
PY
)"
inst="$ZIR_D/tavrin"
store_sent() {  # bytes of objects and patches nginx sent since the last mark
  tail -n +$((log_mark + 1)) "$access_log" | awk '$7 ~ /^\/r\/(files|patches)\// { s += $10 } END { print s + 0 }'
}
serve 5
mark
run rebuilt-5
# The installation as release 5 left it, linked: each route starts from it
# (the same files, times and IDs, so its placement index vouches for them).
cp -al "$inst" "$ZIR_WORK/snapshot"
serve 6-objects
mark
run objects-6
objects_s=$took objects_bytes=$(store_sent)
objects_peak=$(cat "$ZIR_WORK/peak-objects-6" 2>/dev/null || echo 0)
rm -rf "$inst" && mv "$ZIR_WORK/snapshot" "$inst"
serve 6
mark
run patches-6
patches_s=$took patches_bytes=$(store_sent) patches_all=$(sent)
patched=$(grep -o 'objects ([0-9]* by patch)' "$ZIR_WORK/patches-6.log" | head -1)
full_peak=$(cat "$ZIR_WORK/peak-full" 2>/dev/null || echo 0)
patches_peak=$(cat "$ZIR_WORK/peak-patches-6" 2>/dev/null || echo 0)
echo "rebuilt programs (installer, node.dll, 7-zip32.dll of $(git -C "$ZIR_ROOT" rev-parse --short "$old_rev") → this build, 20 tables edited):"
echo "  changed files' objects $(mib "$rebuilt_objects") as published (xz -5: $(mib "$rebuilt_xz5")); $rebuilt_patches of them with patches"
echo "  by whole objects: $(calc "'%.1f' % $objects_s") s, $(mib "$objects_bytes") from the store"
echo "  by patches: $(calc "'%.1f' % $patches_s") s, $(mib "$patches_bytes") from the store ($patched), $(mib "$patches_all") in all with the list and index"
echo "  store bytes / changed files' objects: $(calc "'%.3f' % ($patches_bytes / $rebuilt_objects)")x" \
  "(goal <= 0.35x: $(goal "$patches_bytes <= 0.35 * $rebuilt_objects")); / their xz -5: $(calc "'%.3f' % ($patches_bytes / $rebuilt_xz5)")x"
# The runs' own time, from their logs: the wall time adds Wine's start and
# teardown, which differ by more than the routes do.
logged_s() { sed -n 's/.*summary: install done after \([0-9.]*\) s.*/\1/p' "$ZIR_WORK/$1.log" | head -1; }
acquire_s() {  # from the plan's note to the last object or patch in place
  python3 - "$ZIR_WORK/$1.log" <<'PY'
import sys
from datetime import datetime
at = {}
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    for key, text in (("planned", "file store: "), ("acquired", "file store: release")):
        if text in line and key not in at:
            at[key] = datetime.strptime(" ".join(line.split()[:2]), "%Y-%m-%d %H:%M:%S.%f").timestamp()
print("%.2f" % (at["acquired"] - at["planned"]) if len(at) == 2 else "?")
PY
}
objects_run=$(logged_s objects-6) patches_run=$(logged_s patches-6)
echo "  update time by patches / by whole objects: $(calc "'%.3f' % ($patches_run / $objects_run)")" \
  "(goal <= 1: $(goal "$patches_run <= $objects_run")): the runs $patches_run s and $objects_run s" \
  "(wall $(calc "'%.1f' % $patches_s") s and $(calc "'%.1f' % $objects_s") s), fetching and applying" \
  "$(acquire_s patches-6) s against $(acquire_s objects-6) s"
echo "  peak working set by patches $((patches_peak / 1024)) MiB / full install's $((full_peak / 1024)) MiB:" \
  "$(calc "'%.3f' % ($patches_peak / max($full_peak, 1))") (goal <= 1: $(goal "0 < $patches_peak <= $full_peak"));" \
  "by whole objects $((objects_peak / 1024)) MiB"
