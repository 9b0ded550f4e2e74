#!/bin/bash
# End-to-end suite of the installer's self-update: ZIRadazev.exe under Wine +
# Xvfb against the loopback HTTPS test server (tests/server), one channel folder per
# case, checked through the server's request counts, the files beside the
# installer, the windows it shows and the processes it leaves.
#
# Every program it starts is ended by its id; the harness ends the wineserver.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
: "${ZIR_BUILD:=$root/build}"
export ZIR_BUILD
if [ -z "${DISPLAY:-}" ]; then
  exec "$root/tests/harness/with-xvfb.sh" "$0" "$@"
fi
. "$root/tests/harness/env.sh"
"$root/tests/harness/prefix.sh"

exe="$ZIR_BUILD/ZIRadazev.exe"
probe_js="$root/tests/e2e/shell/page_probe.js"
for need in "$exe" "$probe_js"; do
  [ -f "$need" ] || { echo "selfupdate e2e: $need is missing (make BUILD=... windows)"; exit 1; }
done

# Waits are generous: a 2-core CI machine starts Wine and the browser slowly.
kWindowWaitS=120
kExitWaitS=90

cases="$ZIR_SANDBOX/d/e2e-selfupdate"
work=$(mktemp -d)
published="$work/files"
failures=0
server_pid=""
app_pid=""

. "$root/tests/e2e/lib.sh"
ZIR_ROOT=$root
. "$root/tools/demo/signing-lib.sh"

# Windows programs of this prefix whose command line matches.
end_pid() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
  fi
}
end_suite_programs() {  # the installers this suite started, restarted ones included
  local p
  for p in $(prefix_pids 'e2e-selfupdate'); do kill "$p" 2>/dev/null; done
}
cleanup() {
  end_pid "$app_pid"
  end_suite_programs
  end_pid "$server_pid"
  rm -rf "$work" "$cases"
}
trap cleanup EXIT

mkdir -p "$published"
# The installer speaks HTTPS only: a test CA, trusted in this prefix alone.
"$root/tests/tls/make-ca.sh" "$work/tls" || exit 1
"$root/tests/tls/trust-ca.sh" "$work/tls/ca.pem" >/dev/null || { echo "cannot trust the test CA"; exit 1; }
. "$root/tests/server/start-server.sh"
start_test_server "$published" "$work" 600 1200 --no-http --cert "$work/tls/server.pem" --key "$work/tls/server.key" \
  || exit 1
port=$https_port
server="https://localhost:$port"

requests() { curl -s --cacert "$work/tls/ca.pem" "$server/_/count?path=/$1/r/$2" | tr -d '\n'; }
fault() { curl -s --cacert "$work/tls/ca.pem" "$server/_/fault?path=/$1/r/$2&$3" >/dev/null; }

# record <installer file>: its release record as zir-publish writes it (MD5,
# SHA-256, size, the build time it carries).
record() {
  local built
  built=$(grep -ao 'ZIRadazev-built-at:[0-9]\{12\}' "$1" | head -1 | cut -d: -f2 | sed 's/^0*//')
  printf '%s\nsha256 %s\nsize %s\nbuilt %s\n' "$(md5sum "$1" | cut -d' ' -f1)" "$(sha256sum "$1" | cut -d' ' -f1)" \
    "$(stat -c %s "$1")" "$built"
}
# with_line <record> <name> <value>: the record with that line's value changed.
with_line() { sed "s/^$2 .*/$2 $3/" <<<"$1"; }
# built_at <file> <seconds>: the program with another build time record.
built_at() {
  python3 - "$1" "$2" <<'PY'
import re, sys
path, seconds = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
data = re.sub(rb"ZIRadazev-built-at:\d{12}", b"ZIRadazev-built-at:%012d" % seconds, data)
open(path, "wb").write(data)
PY
}

# new_case <name> <num> [release record] [published installer file]: the
# installer in its own folder, its base URL on the test server.
new_case() {
  local name=$1 num=$2
  dir="$cases/$name"
  rm -rf "$dir"
  mkdir -p "$dir" "$published/$name/r"
  cp "$exe" "$dir/ZIRadazev.exe"
  printf '[server]\r\nv=r\r\n[local]\r\nnum=%s\r\nurl=%s/%s/\r\n' "$num" "$server" "$name" >"$dir/config.ini"
  if [ $# -ge 3 ]; then
    printf '%s' "$3" >"$published/$name/r/ZIRadazev.release"
    zir_sign "$published/$name/r/ZIRadazev.release" || return 1
  fi
  [ $# -ge 4 ] && cp "$4" "$published/$name/r/ZIRadazev.exe"
  return 0
}
start_app() {  # start_app <case> [arguments...]; WINEDLLOVERRIDES passes through
  local name=$1
  shift
  devtools_port=$(free_port)
  (cd "$cases/$name" && exec env ZIR_DEVTOOLS_PORT="$devtools_port" wine "D:\\e2e-selfupdate\\$name\\ZIRadazev.exe" "$@") \
    >/dev/null 2>&1 &
  app_pid=$!
}
window_of() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1; }
wait_window() {  # wait_window <seconds> <title>: any process may show it
  local i=0 id=""
  while [ $i -lt $(($1 * 10)) ]; do
    id=$(window_of "$2")
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}
geometry() { xdotool getwindowgeometry --shell "$1" | awk -F= '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{h=$2} END{print x, y, w, h}'; }
probe() { node --experimental-websocket --no-warnings "$probe_js" "$devtools_port" "$1" 2>/dev/null; }
click_element() {  # a real click at the centre of the element
  local at x y ox oy rest
  at=$(probe "var b=document.querySelector('$2').getBoundingClientRect();return Math.round(b.left+b.width/2)+' '+Math.round(b.top+b.height/2)")
  at=${at//\"/}
  [ -n "$at" ] || return 1
  read -r x y <<<"$at"
  read -r ox oy rest <<<"$(geometry "$1")"
  xdotool mousemove $((ox + x)) $((oy + y)) click 1
}
# close_installer <case>: closes the install window with its close button and
# waits until no installer of the case runs (a restarted one is no child).
close_installer() {
  local win i=0
  win=$(wait_window $kWindowWaitS "Velmora-安装") || return 1
  sleep 1
  click_element "$win" ".suo" || return 1
  while [ -n "$(prefix_pids "e2e-selfupdate.$1.ZIRadazev")" ]; do
    [ $i -ge $((kExitWaitS * 5)) ] && return 1
    sleep 0.2
    i=$((i + 1))
  done
  [ -n "$app_pid" ] && wait "$app_pid" 2>/dev/null
  app_pid=""
  return 0
}
num_is() { tr -d '\r' <"$cases/$1/config.ini" | grep -qx "num=$2"; }

# A newer installer: the same program with bytes appended (it still runs,
# and its MD5 differs).
newer="$work/newer.exe"
cp "$exe" "$newer"
printf 'newer build %s' "$(date +%s)" >>"$newer"

# An older build of the same program: its build time record a day earlier.
older="$work/older.exe"
cp "$newer" "$older"
built_at "$older" $(( $(grep -ao 'ZIRadazev-built-at:[0-9]\{12\}' "$exe" | head -1 | cut -d: -f2 | sed 's/^0*//') - 86400 ))
# System DLL names planted beside the installer: Wine is told to prefer such
# files, as Windows does for DLLs that are not KnownDLLs.
planted_overrides="mscoree,mshtml=;crypt32,bcrypt,windowscodecs=n,b"
plant_marker="$ZIR_BUILD/tests/base/plant_marker.dll"
[ -f "$plant_marker" ] || { echo "selfupdate e2e: $plant_marker is missing"; exit 1; }

# ---------------------------------------------------------------------------
echo "-- nothing published: three checks, then the page (planted system DLLs beside it)"
new_case none 0
for dll in crypt32.dll bcrypt.dll windowscodecs.dll; do cp "$plant_marker" "$cases/none/$dll"; done
WINEDLLOVERRIDES=$planted_overrides start_app none
if close_installer none; then
  pass "the installer goes on to its page and closes"
  check "the check was asked three times (got $(requests none ZIRadazev.release))" [ "$(requests none ZIRadazev.release)" = 3 ]
  check "num counts the start" num_is none 1
  check "no planted DLL ran inside the installer (ran: $(ls "$cases/none" | grep '\.loaded$' | tr '\n' ' '))" \
    [ -z "$(ls "$cases/none" | grep '\.loaded$')" ]
else
  fail "the installer goes on to its page and closes"
fi

echo "-- a libcurl.dll that cannot be replaced: the damaged-program message, code 4"
new_case stuck 0
mkdir "$cases/stuck/libcurl.dll"  # a folder of that name: nothing can replace it
start_app stuck
if box=$(wait_window $kWindowWaitS "Velmora"); then
  pass "the message box shows"
  check "no check was made" [ "$(requests stuck ZIRadazev.release)" = 0 ]
  xdotool windowactivate --sync "$box" key Return 2>/dev/null || xdotool key --window "$box" Return
  wait_app_exit $kExitWaitS
  check "the program ends with code 4 (got $rc)" [ "$rc" = 4 ]
else
  fail "the message box shows"
fi
end_pid "$app_pid"

echo "-- the published MD5 is the running file's, in upper case"
new_case same 1 "$(record "$exe" | sed '1s/.*/\U&/')" "$newer"
printf 'old' >"$cases/same/ZIRadazev.exe.bak"
start_app same
if close_installer same; then
  pass "the installer goes on to its page and closes"
  check "one check, no download" [ "$(requests same ZIRadazev.release)/$(requests same ZIRadazev.exe)" = 1/0 ]
  check "the leftover .bak was deleted" [ ! -e "$cases/same/ZIRadazev.exe.bak" ]
  check "the program is unchanged" cmp -s "$exe" "$cases/same/ZIRadazev.exe"
else
  fail "the installer goes on to its page and closes"
fi

echo "-- a newer installer: downloaded, verified, swapped, restarted"
new_case newer 0 "$(record "$newer")" "$newer"
# Slowed, so that the status window can be seen while it downloads.
fault newer ZIRadazev.exe "delay=4&count=1"
start_app newer
if status=$(wait_window 60 ZIRadazevC); then
  read -r sx sy sw sh <<<"$(geometry "$status")"
  pass "the status window ZIRadazevC shows during the download"
  check "it is 216x48 at 50,50 (got ${sw}x${sh} at $sx,$sy)" [ "$sx $sy $sw $sh" = "50 50 216 48" ]
else
  fail "the status window ZIRadazevC shows during the download"
fi
wait_app_exit $kExitWaitS
check "the old installer ends with code 0 after the swap (got $rc)" [ "$rc" = 0 ]
check "the program file is the new installer" cmp -s "$newer" "$cases/newer/ZIRadazev.exe"
check "no download folder is left beside it" [ ! -e "$cases/newer/ZIRadazev.new" ]
if close_installer newer; then
  pass "the restarted installer shows its page and closes"
  check "it deleted the .bak at its start" [ ! -e "$cases/newer/ZIRadazev.exe.bak" ]
  check "it checked once more and found itself current" [ "$(requests newer ZIRadazev.release)" = 2 ]
  check "one download in all" [ "$(requests newer ZIRadazev.exe)" = 1 ]
  check "num counts both starts" num_is newer 2
else
  fail "the same installer shows its page and closes"
fi

# refused <case> <what> <downloads>: the running installer goes on to its
# page, made that many downloads, kept its program and left no download.
refused() {
  if close_installer "$1"; then
    pass "$2: the running installer goes on to its page and closes"
    check "$2: $3 download(s), no restart (got $(requests "$1" ZIRadazev.exe)/$(requests "$1" ZIRadazev.release))" \
      [ "$(requests "$1" ZIRadazev.exe)/$(requests "$1" ZIRadazev.release)" = "$3/1" ]
    check "$2: no download is left" [ ! -e "$cases/$1/ZIRadazev.new" ]
    check "$2: the program is unchanged" cmp -s "$exe" "$cases/$1/ZIRadazev.exe"
  else
    fail "$2: the running installer goes on to its page and closes"
  fi
}

echo "-- an older build, validly signed: refused before any download"
new_case older 0 "$(record "$older")" "$older"
start_app older
refused older "older build" 0

echo "-- a download whose MD5 differs"
new_case mismatch 0 "$(record "$newer" | sed '1s/.*/0123456789abcdef0123456789abcdef/')" "$newer"
start_app mismatch
refused mismatch "MD5 mismatch" 1

echo "-- a download whose SHA-256 differs while its MD5 matches"
new_case sha256 0 "$(with_line "$(record "$newer")" sha256 "$(printf other | sha256sum | cut -d' ' -f1)")" "$newer"
start_app sha256
refused sha256 "SHA-256 mismatch" 1

echo "-- more bytes than the record's size: each download cut"
new_case oversize 0 "$(with_line "$(record "$newer")" size 4096)" "$newer"
start_app oversize
refused oversize "oversize" 3

echo "-- three failed downloads on the third start: no restart, the install form follows"
new_case failing 2 "$(record "$newer")" "$newer"
fault failing ZIRadazev.exe "status=500"
start_app failing
if close_installer failing; then
  pass "the same installer shows its page and closes"
  check "three downloads, one check: num reached 3 (got $(requests failing ZIRadazev.exe)/$(requests failing ZIRadazev.release))" \
    [ "$(requests failing ZIRadazev.exe)/$(requests failing ZIRadazev.release)" = 3/1 ]
  check "num stays at 3" num_is failing 3
  check "the program is unchanged" cmp -s "$exe" "$cases/failing/ZIRadazev.exe"
else
  fail "the same installer shows its page and closes"
fi

echo "-- uninstall mode never checks"
new_case uninstall 0 "$(record "$newer")" "$newer"
start_app uninstall -un
if win=$(wait_window $kWindowWaitS "Velmora-卸载"); then
  pass "the uninstall form opens"
  check "no check was made" [ "$(requests uninstall ZIRadazev.release)" = 0 ]
  check "num is not touched" num_is uninstall 0
  sleep 1
  click_element "$win" ".suo"
  wait_app_exit $kExitWaitS
  check "closed with code 0 (got $rc)" [ "$rc" = 0 ]
else
  fail "the uninstall form opens"
fi
end_pid "$app_pid"
check "no installer of the suite remains" [ -z "$(prefix_pids 'e2e-selfupdate')" ]

if [ $failures -gt 0 ]; then
  echo "selfupdate e2e: $failures check(s) failed"
  exit 1
fi
echo "selfupdate e2e: all checks passed"
