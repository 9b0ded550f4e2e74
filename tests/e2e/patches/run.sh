#!/bin/bash
# End-to-end suite of the store's patches: the real ZIRadazev.exe under Wine
# with /S, updating an installation through releases that rebuild the sample
# platform's programs (each version gives them other bytes), all published
# by zir-publish into one channel, so each release's index names patches
# from the releases before it. Each run is judged by its exit code, the
# server's request log, the disk and the install log.
#
#   A → B  by patches: the installation equals B byte for byte
#   B → C  C's patches damaged on the server: the objects instead
#   C → D  D's patches and objects damaged: the volumes
#   D → E  one installed program edited by hand: its object, not its patch
#   E → F  one installed program edited with its time put back (its row
#          still vouches for it): the patch is fetched, refused against the
#          file, and the object placed
# Everything started here is ended by its id.
set -u
. "$(dirname "$0")/../install-suite.sh" patches "$@"
. "$ZIR_ROOT/tools/demo/install-lib.sh"

kRunWaitS=180  # one installation, start to exit

zir_suite_begin
echo "-- setting up: releases A to F in one channel, test CA, prefix, server"
releases="A B C D E F"
version=0
for r in $releases; do
  "$ZIR_ROOT/samples/build-samples.sh" "$ZIR_WORK/$r" "1.0.0.$version" >/dev/null || exit 1
  # The same bytes in every release, that nothing compresses: without them
  # the solid volumes of the small sample weigh less than one program's
  # object, and the volumes would be the cheaper download.
  python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(30).randbytes(300000))' \
    >"$ZIR_WORK/$r/platform/clientpkg/filler.dat"
  "$publish" build $(zir_sign_option) --source "$ZIR_WORK/$r/platform" --rules "$ZIR_ROOT/samples/platform.rules" \
    --out "$ZIR_WORK/channel" --time "176600000000$version" --volume-size 64k >/dev/null || exit 1
  # What the server hands out while this release is the newest.
  rm -rf "$ZIR_WORK/pub-$r" && cp -R "$ZIR_WORK/channel" "$ZIR_WORK/pub-$r"
  version=$((version + 1))
done
check "zir-publish verify passes with the patches" "$publish" verify --out "$ZIR_WORK/pub-F" >/dev/null
zir_suite_trust
mkdir -p "$ZIR_WORK/www"
zir_start_test_server "$ZIR_WORK/www" "$ZIR_WORK/tls" --verbose || exit 1
url="https://localhost:$test_port/"
inst="$ZIR_D/tavrin"
log_file() { echo "$(zir_temp_dir)/ZIRadazev.log"; }

serve() { zir_serve_published "pub-$1"; }  # serve <release>
# The server's requests since the last mark.
mark() { log_mark=$(wc -l <"$ZIR_WORK/test-server.log"); }
asked() { tail -n +$((log_mark + 1)) "$ZIR_WORK/test-server.log" | awk '$2 == "\"GET" { print $3 }' | sed 's/?.*//'; }
asked_patches() { asked | grep '^/r/patches/' | sed 's|^/r/patches/||' | sort -u; }
asked_objects() { asked | grep '^/r/files/' | sed 's|^/r/files/||' | sort -u; }
asked_volumes() { asked | grep -c '_setup\.7z\.'; }
# The last run's install log (each run writes its own).
run_log() { cat "$ZIR_WORK/$run_name.log"; }
# index <release> <python expression over `index` (the release's file index)
# and `pub` (its channel folder)>: prints what the expression yields, a line each.
index() {
  python3 - "$ZIR_WORK/pub-$1/r" "$2" <<'PY'
import json, sys
pub = sys.argv[1]
lst = json.load(open(pub + "/setup.update", encoding="gbk"))
index = json.load(open(pub + "/" + lst["files"]["name"], encoding="gbk"))
for line in sorted(set(eval(sys.argv[2]))):
    print(line)
PY
}
# The patches release $2's index names from release $1's contents, and the
# objects those patches stand in for.
patches_from() {  # patches_from <from> <to>
  index "$2" "[p['f'] + '-' + e['h'] + '.zst' for e in index['files'].values() for p in e.get('p', [])
               if p['f'] in set(f.get('h') for f in json.load(open('$ZIR_WORK/pub-$1/r/' + json.load(
                 open('$ZIR_WORK/pub-$1/r/setup.update', encoding='gbk'))['files']['name'], encoding='gbk'))['files'].values())]"
}
object_of_patch() { index "$1" "[e['o'] for e in index['files'].values() if e.get('h') == '${2:65:64}']"; }
run() {  # run <installer folder>: an unattended install onto D:
  zir_new_installer "$1" "$url" 'num=3\r\n'
  zir_start_app /S /drive=D
  zir_wait_exit "$kRunWaitS" || fail "the run ends within ${kRunWaitS}s"
  run_name=$1
  iconv -f GBK -t UTF-8 -c <"$(log_file)" | tr -d '\r' >"$ZIR_WORK/$1.log" 2>/dev/null
}
damage() {  # damage <file under www/r>: a few bytes in its middle changed
  local f="$ZIR_WORK/www/r/$1" size
  size=$(stat -c %s "$f")
  printf 'damaged' | dd of="$f" bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null
}

# ---------------------------------------------------------------------------
echo "-- A installed fresh: from the volumes"
serve A
mark
run fresh
check "the run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
check "the installation equals A" zir_equals_release "$inst" A

echo "-- updated to B: the rebuilt programs by patches"
serve B
mark
run update
expected=$(patches_from A B)
check "B's index names patches from A ($(echo "$expected" | wc -w))" [ -n "$expected" ]
check "the run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
check "no volume was downloaded ($(asked_volumes))" [ "$(asked_volumes)" = 0 ]
check "patches were fetched ($(asked_patches | wc -l))" [ -n "$(asked_patches)" ]
check "only patches B names from A's contents" [ -z "$(comm -23 <(asked_patches) <(echo "$expected"))" ]
for p in $(asked_patches); do
  check "no object for what patch ${p:0:12}… gave" [ -z "$(comm -12 <(asked_objects) <(object_of_patch B "$p"))" ]
done
check "the installation equals B byte for byte" zir_equals_release "$inst" B
check "the log counts the patches" grep -Eq "objects \([1-9][0-9]* by patch\)" <<<"$(run_log)"

echo "-- C with its patches damaged: each falls back to its object"
serve C
for p in $(patches_from B C); do damage "patches/$p"; done
mark
run damaged
check "the run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
check "patches were fetched" [ -n "$(asked_patches)" ]
for p in $(asked_patches); do
  check "the object of damaged patch ${p:0:12}… was fetched" [ -n "$(comm -12 <(asked_objects) <(object_of_patch C "$p"))" ]
done
check "the log says why" grep -q "patch not used, the whole object instead: patch SHA-256 check" <<<"$(run_log)"
check "no volume was downloaded ($(asked_volumes))" [ "$(asked_volumes)" = 0 ]
check "the installation equals C" zir_equals_release "$inst" C

echo "-- D with its patches and their objects damaged: the volumes"
serve D
for p in $(patches_from C D); do
  damage "patches/$p"
  for o in $(object_of_patch D "$p"); do damage "files/$o"; done
done
mark
run volumes
check "the run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
check "patches were fetched" [ -n "$(asked_patches)" ]
check "the log says the store was not used" grep -q "file store not used: object" <<<"$(run_log)"
check "the volumes were downloaded" [ "$(asked_volumes)" -gt 0 ]
check "the installation equals D" zir_equals_release "$inst" D

# The installed program a patch of the next release starts from.
program_of() {  # program_of <release> <patch>: its path in the installation
  python3 - "$inst/md5.update" "$ZIR_WORK/$1/platform" "${2:65:64}" <<'PY'
import hashlib, json, os, sys
manifest = json.loads(open(sys.argv[1], "rb").read().decode("gbk"))
for e in manifest.values():
    path = os.path.join(sys.argv[2], e.get("path", "").replace("\\", "/"))
    if e.get("type") == "f" and os.path.isfile(path) and hashlib.sha256(open(path, "rb").read()).hexdigest() == sys.argv[3]:
        print(e["path"].replace("\\", "/")); break
PY
}
# A patch of release $2 from release $1's content of one of the programs.
program_patch() {  # program_patch <from> <to>: sets edited_patch and edited
  local p
  edited_patch="" edited=""
  for p in $(patches_from "$1" "$2"); do
    edited=$(program_of "$2" "$p")
    case "$edited" in *.exe) edited_patch=$p; return ;; esac
  done
}
echo "-- E with one installed program edited by hand: its object, not its patch"
serve E
program_patch D E
check "a program E patches is installed ($edited)" test -n "$edited_patch" -a -f "$inst/$edited"
printf 'edited' | dd of="$inst/$edited" bs=1 seek=100 conv=notrunc 2>/dev/null
mark
run edited
check "the run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
check "its patch was not fetched" [ -z "$(asked_patches | grep -x "$edited_patch")" ]
check "its object was fetched" [ -n "$(comm -12 <(asked_objects) <(object_of_patch E "$edited_patch"))" ]
check "the other programs came by patch" [ -n "$(asked_patches)" ]
check "the installation equals E" zir_equals_release "$inst" E

echo "-- F with one installed program edited, its time put back: the patch is refused, the object placed"
serve F
program_patch E F
check "a program F patches is installed ($edited)" test -n "$edited_patch" -a -f "$inst/$edited"
touch -r "$inst/$edited" "$ZIR_WORK/time-of-edited"
printf 'edited' | dd of="$inst/$edited" bs=1 seek=100 conv=notrunc 2>/dev/null
touch -r "$ZIR_WORK/time-of-edited" "$inst/$edited"
mark
run vouched
check "the run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
check "its patch was fetched" [ -n "$(asked_patches | grep -x "$edited_patch")" ]
check "the log says the file is not the patch's old content" \
  grep -q "installed file is not the patch's old content" <<<"$(run_log)"
check "its object was fetched" [ -n "$(comm -12 <(asked_objects) <(object_of_patch F "$edited_patch"))" ]
check "the installation equals F" zir_equals_release "$inst" F

zir_stop_all
echo "-- patches e2e: $failures failure(s)"
[ $failures = 0 ]
