#!/bin/bash
# End-to-end suite of the per-file store: the real ZIRadazev.exe under Wine
# with /S, updating an installation from releases published (and signed) by
# zir-publish with their store, served by the test server over HTTPS. Each
# run is judged by its exit code, the server's request log, the disk and the
# install log.
#
# Releases: A (the sample platform), B (two files changed, one added), C (one
# more changed, its object damaged on the server), D (one more changed, the
# store gone from the server), E (the nested archive changed, two files no
# longer listed), F (one more changed, its object already whole in temp\ as
# a ".part", the café's mirror named first). Everything started here is
# ended by its id.
set -u
. "$(dirname "$0")/../install-suite.sh" store "$@"
. "$ZIR_ROOT/tools/demo/install-lib.sh"

kRunWaitS=180  # one installation, start to exit

zir_suite_begin
echo "-- setting up: releases A to D, test CA, prefix, server"
"$ZIR_ROOT/samples/build-samples.sh" "$ZIR_WORK/A" 1.0.0.0 >/dev/null || exit 1
derive() {  # derive <from> <to>: a copy of a release's source to change
  rm -rf "$ZIR_WORK/$2" && cp -R "$ZIR_WORK/$1" "$ZIR_WORK/$2"
}
derive A B
printf 'listen 8081;\n' >>"$ZIR_WORK/B/platform/WebService/conf/nginx.conf"
printf 'changed in B\n' >>"$ZIR_WORK/B/platform/ktupdate.dat"
mkdir -p "$ZIR_WORK/B/platform/KTCoreClient/lang"
printf 'added in B\n' >"$ZIR_WORK/B/platform/KTCoreClient/lang/zh.txt"
printf 'added in B\n' >"$ZIR_WORK/B/platform/KTCoreClient/notes.txt"
derive B C
printf 'changed in C\n' >>"$ZIR_WORK/C/platform/WebService/Html/index.html"
derive C D
printf 'changed in D\n' >>"$ZIR_WORK/D/platform/WebService/conf/nginx.conf"
derive D E
# E no longer lists two files of B's (one of them the café edits).
rm -r "$ZIR_WORK/E/platform/KTCoreClient/lang" "$ZIR_WORK/E/platform/KTCoreClient/notes.txt"
# The nested archive packed again with one file changed and one added.
rm -rf "$ZIR_WORK/E-tools" && mkdir -p "$ZIR_WORK/E-tools"
7zz x -bd -y -o"$ZIR_WORK/E-tools" "$ZIR_WORK/E/platform/plugins/tools.7z" >/dev/null || exit 1
printf 'changed in E\r\n' >>"$ZIR_WORK/E-tools/tools/tools.ini"
printf 'added in E\r\n' >"$ZIR_WORK/E-tools/tools/added.txt"
rm -f "$ZIR_WORK/E/platform/plugins/tools.7z"
(cd "$ZIR_WORK/E-tools" && 7zz a -t7z -bd -y "$ZIR_WORK/E/platform/plugins/tools.7z" tools >/dev/null) || exit 1
derive E F
printf 'changed in F\n' >>"$ZIR_WORK/F/platform/ktupdate.dat"
stamp=1
for r in A B C D E F; do
  "$publish" build $(zir_sign_option) --source "$ZIR_WORK/$r/platform" --rules "$ZIR_ROOT/samples/platform.rules" \
    --out "$ZIR_WORK/pub-$r" --time "176600000000${stamp}" --volume-size 64k >/dev/null || exit 1
  stamp=$((stamp + 1))
done
zir_suite_trust
mkdir -p "$ZIR_WORK/www"
zir_start_test_server "$ZIR_WORK/www" "$ZIR_WORK/tls" --verbose || exit 1
url="https://localhost:$test_port/"
inst="$ZIR_D/tavrin"
temp_log() { iconv -f GBK -t UTF-8 -c <"$(zir_temp_dir)/ZIRadazev.log" 2>/dev/null | tr -d '\r'; }

serve() { zir_serve_published "pub-$1"; }  # serve <release>: what the server hands out from now on
# The paths the server was asked for since the last mark, one a line.
mark() { log_mark=$(wc -l <"$ZIR_WORK/test-server.log"); }
asked() { tail -n +$((log_mark + 1)) "$ZIR_WORK/test-server.log" | awk '$2 == "\"GET" { print $3 }' | sed 's/?.*//'; }
asked_objects() { asked | grep '^/r/files/' | sed 's|^/r/files/||' | sort -u; }
asked_volumes() { asked | grep -c '_setup\.7z\.'; }
# The objects of the files that differ between two releases' indexes.
changed_objects() {  # changed_objects <from> <to>
  python3 - "$ZIR_WORK/pub-$1/r" "$ZIR_WORK/pub-$2/r" <<'PY'
import json, sys
def index(chan):
    lst = json.load(open(chan + "/setup.update", encoding="gbk"))
    return json.load(open(chan + "/" + lst["files"]["name"], encoding="gbk"))
a, b = index(sys.argv[1]), index(sys.argv[2])
names = {e["o"] for k, e in b["files"].items() if "o" in e and a["files"].get(k, {}).get("o") != e["o"]}
names.add(b["manifest"]["o"])
print("\n".join(sorted(names)))
PY
}
# The object of a release's manifest.
manifest_object() {  # manifest_object <release>
  python3 - "$ZIR_WORK/pub-$1/r" <<'PY'
import json, sys
lst = json.load(open(sys.argv[1] + "/setup.update", encoding="gbk"))
print(json.load(open(sys.argv[1] + "/" + lst["files"]["name"], encoding="gbk"))["manifest"]["o"])
PY
}
# The objects of some installed paths in a release.
objects_of() {  # objects_of <release> <path> ...
  python3 - "$ZIR_WORK/pub-$1/r" "$inst/md5.update" "${@:2}" <<'PY'
import json, sys
lst = json.load(open(sys.argv[1] + "/setup.update", encoding="gbk"))
index = json.load(open(sys.argv[1] + "/" + lst["files"]["name"], encoding="gbk"))
manifest = json.loads(open(sys.argv[2], "rb").read().decode("gbk"))
by_path = {e["path"].replace("\\", "/"): k for k, e in manifest.items()}
print("\n".join(sorted({index["files"][by_path[p]]["o"] for p in sys.argv[3:]})))
PY
}
run() {  # run <installer folder>: an unattended install onto D:
  zir_new_installer "$1" "$url" 'num=3\r\n'
  zir_start_app /S /drive=D
  zir_wait_exit "$kRunWaitS" || fail "the run ends within ${kRunWaitS}s"
}

# ---------------------------------------------------------------------------
echo "-- A installed fresh: from the volumes"
serve A
mark
run fresh
check "the run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
check "the volumes were downloaded ($(asked_volumes))" [ "$(asked_volumes)" -gt 0 ]
# The run is planned on the manifest before the volumes: its object is the
# only one asked for.
check "only the manifest's object was asked for" [ "$(asked_objects)" = "$(manifest_object A)" ]
check "the installation equals A" zir_equals_release "$inst" A

echo "-- updated to B: only the changed and added files' objects"
serve B
mark
run update
check "the run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
check "no volume was downloaded ($(asked_volumes))" [ "$(asked_volumes)" = 0 ]
check "exactly the changed files' objects and the manifest's were fetched ($(asked_objects | wc -l))" \
  [ "$(asked_objects)" = "$(changed_objects A B)" ]
check "the installation equals B" zir_equals_release "$inst" B
check "the log says the store served" grep -q "file store: release 1766000000002 acquired from" <<<"$(temp_log)"
log=$(temp_log)
check "the log counts what it fetches as files, not volumes" \
  eval 'grep -Eq "fetching [0-9]+ changed files, [0-9]+\.[0-9] [KM]B" <<<"$log" &&
    grep -q "phase: fetching files 0 of" <<<"$log" && ! grep -q "phase: downloading volume" <<<"$log"'

echo "-- B again: nothing new, only the list"
mark
run again
check "the run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
check "only the list and its signature were asked for ($(asked | tr '\n' ' '))" \
  [ "$(asked | sort -u | tr '\n' ' ')" = "/r/setup.update /r/setup.update.sig " ]
check "the placement placed nothing" grep -Eq "placement: 0 placed, [1-9][0-9]* unchanged, 0 failed\$" <<<"$(temp_log)"

echo "-- C with its changed file's object damaged on the server: never placed, the volumes serve"
serve C
# The object of C's changed file (not the manifest's).
damaged=$(changed_objects B C | grep -vx "$(changed_objects C C)" | head -1)
printf 'damaged' | dd of="$ZIR_WORK/www/r/files/$damaged" bs=1 seek=20 conv=notrunc 2>/dev/null
mark
run damaged
check "the run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
check "the damaged object was fetched again ($(asked | grep -c "/r/files/$damaged") requests)" \
  [ "$(asked | grep -c "/r/files/$damaged")" -gt 1 ]
check "the log says why the store was not used" grep -q "file store not used: object" <<<"$(temp_log)"
check "the volumes were downloaded instead" [ "$(asked_volumes)" -gt 0 ]
# The run knows the release once: the volumes' plan is the one the store had.
check "the file index was asked for once ($(asked | grep -c '\.files$') requests)" [ "$(asked | grep -c '\.files$')" = 1 ]
check "the installation equals C" zir_equals_release "$inst" C

echo "-- D with the store deleted from the server: the update completes from the volumes"
serve D
rm -rf "$ZIR_WORK/www/r/files"
mark
run nostore
check "the run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
check "the volumes were downloaded" [ "$(asked_volumes)" -gt 0 ]
check "the installation equals D" zir_equals_release "$inst" D

echo "-- E changes the nested archive and lists two files no more: unpacked in place, removed"
serve E
printf 'the cafe wrote this\n' >>"$inst/KTCoreClient/notes.txt"
mark
run nested
check "the run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
check "no volume was downloaded ($(asked_volumes))" [ "$(asked_volumes)" = 0 ]
check "exactly the changed files' objects and the manifest's were fetched" \
  [ "$(asked_objects)" = "$(changed_objects D E)" ]
check "the installation equals E" zir_equals_release "$inst" E
check "the unpacked archive equals E's, byte for byte" \
  diff -r -x zip.txt "$ZIR_WORK/E-tools/tools" "$inst/plugins/tools"
check "the file no longer listed is removed, with the folder it emptied" \
  [ ! -e "$inst/KTCoreClient/lang/zh.txt" -a ! -e "$inst/KTCoreClient/lang" ]
check "the file changed since it was placed stays" grep -q 'the cafe wrote this' "$inst/KTCoreClient/notes.txt"
check "the log names the removed file" grep -q "removed (no longer in the release): .*lang.zh.txt" <<<"$(temp_log)"
check "the log names the kept file" \
  grep -q "kept (no longer in the release, changed since it was placed): .*notes.txt" <<<"$(temp_log)"
check "no backup of the removal is left" bash -c '! ls "$1" | grep -q "^~removed"' _ "$inst"

echo "-- /repair after two files were damaged: their two objects, no volume"
damaged_paths=(KTCoreClient/plugin.dll WebService/conf/nginx.conf)
for p in "${damaged_paths[@]}"; do printf 'damaged' | dd of="$inst/$p" bs=1 seek=10 conv=notrunc 2>/dev/null; done
want_objects=$(objects_of E "${damaged_paths[@]}")
mark
zir_new_installer repair "$url" 'num=3\r\n'
zir_start_app /S /drive=D /repair
zir_wait_exit "$kRunWaitS" || fail "the run ends within ${kRunWaitS}s"
check "the run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
check "no volume was downloaded ($(asked_volumes))" [ "$(asked_volumes)" = 0 ]
check "exactly the damaged files' objects were fetched ($(asked_objects | tr '\n' ' '))" \
  [ "$(asked_objects)" = "$want_objects" ]
check "the installation equals E again" zir_equals_release "$inst" E
check "the log names no missing placement index as a failure" \
  bash -c '! grep -q "placement index.*failed"' <<<"$(temp_log)"

echo "-- F with a changed file's object whole in temp\\ (a kill before its check), a mirror first: checked, not asked"
serve F
mkdir -p "$ZIR_WORK/www/mirror"
cp -R "$ZIR_WORK/www/r" "$ZIR_WORK/www/mirror/r"
whole=$(changed_objects E F | grep -vx "$(manifest_object F)" | head -1)
mkdir -p "$inst/temp"
cp "$ZIR_WORK/www/r/files/$whole" "$inst/temp/$whole.part"
mark
zir_new_installer part "${url}mirror/;$url" 'num=3\r\n'
zir_start_app /S /drive=D
zir_wait_exit "$kRunWaitS" || fail "the run ends within ${kRunWaitS}s"
check "the run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
check "the whole object was not asked for" eval '! asked | grep -q "/files/$whole"'
check "the mirror served every request ($(asked | grep -vc '^/mirror/') elsewhere)" [ "$(asked | grep -vc '^/mirror/')" = 0 ]
check "no volume was downloaded ($(asked_volumes))" [ "$(asked_volumes)" = 0 ]
check "the installation equals F" zir_equals_release "$inst" F

echo "-- H from one channel of several releases, its list renewed: the update completes"
derive F H
printf 'changed in H\n' >>"$ZIR_WORK/H/platform/ktupdate.dat"
derive H I
printf 'changed in I\n' >>"$ZIR_WORK/I/platform/WebService/Html/index.html"
key=$(zir_signing_key)
for r in F H; do
  "$publish" build $(zir_sign_option) --source "$ZIR_WORK/$r/platform" --rules "$ZIR_ROOT/samples/platform.rules" \
    --out "$ZIR_WORK/pub-chan" --volume-size 64k --expires-days 1 >/dev/null || exit 1
done
before=$(cat "$ZIR_WORK/pub-chan/r/setup.update")
"$publish" renew --out "$ZIR_WORK/pub-chan" --expires-days 30 --sign "$key" >/dev/null || exit 1
check "renew changed the expiry only" eval '[ "$(sed "s/\"expires\":\"[0-9]*\"//" "$ZIR_WORK/pub-chan/r/setup.update")" = "$(sed "s/\"expires\":\"[0-9]*\"//" <<<"$before")" ] && ! [ "$(cat "$ZIR_WORK/pub-chan/r/setup.update")" = "$before" ]'
serve chan
run renewed
check "the run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
check "the installation equals H" zir_equals_release "$inst" H

echo "-- I after prune --keep 1: the old releases' volumes and objects gone, the update completes"
"$publish" build $(zir_sign_option) --source "$ZIR_WORK/I/platform" --rules "$ZIR_ROOT/samples/platform.rules" \
  --out "$ZIR_WORK/pub-chan" --volume-size 64k >/dev/null || exit 1
"$publish" prune --out "$ZIR_WORK/pub-chan" --keep 1 >"$ZIR_WORK/prune.out" || exit 1
check "prune removed the two older releases" grep -q "removed [0-9]* objects, 2 releases" "$ZIR_WORK/prune.out"
check "one release's volumes are left" [ "$(ls "$ZIR_WORK/pub-chan/r/"*.files | wc -l)" = 1 ]
"$publish" verify --out "$ZIR_WORK/pub-chan" >/dev/null || fail "the pruned channel verifies"
serve chan
mark
run pruned
check "the run ends with code 0 (got $app_rc)" [ "$app_rc" = 0 ]
check "the installation equals I" zir_equals_release "$inst" I

zir_stop_all
echo "-- store e2e: $failures failure(s)"
[ $failures = 0 ]
