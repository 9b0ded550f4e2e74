#!/bin/sh
# The web view host over the real engine (node.dll and a headless browser):
# the host fixture shows its test page in a 640x420 layered window over a
# magenta backdrop; a screenshot of the X display must show the page's blue
# box and, in the margin, the backdrop through the window. A real click
# reaches the bound function, typed text and Tab reach the page's inputs,
# scripts return numbers, booleans and text, and no browser process is left
# once the fixture has ended.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
harness="$root/tests/harness"
if [ -z "${DISPLAY:-}" ]; then
  exec "$harness/with-xvfb.sh" "$0" "$@"
fi
. "$harness/env.sh"
fixture="$ZIR_BUILD/tests/webview/webview_host_fixture.exe"
if [ ! -f "$fixture" ]; then
  echo "webview: no host fixture in $ZIR_BUILD (node.dll not built): skipped"
  exit 0
fi
"$harness/prefix.sh"

# Generous bounds: the first browser start under Wine on a busy 2-core
# machine takes a while; nothing here asserts on speed.
READY_SECONDS=180
STEP_SECONDS=60
BROWSER_EXIT_SECONDS=20
LEFT=100
TOP=100

work=$(mktemp -d)
out="$ZIR_BUILD/e2e-webview"
mkdir -p "$out"
tag="zir-webview-e2e-$$"
status="$work/status.txt"
fixture_pid=""
failures=0

cleanup() {
  [ -n "$fixture_pid" ] && kill "$fixture_pid" 2>/dev/null
  # Our own browser, should one have outlived the fixture: by its tag.
  for p in $(pgrep -f -- "$tag" 2>/dev/null); do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# wait_for <pattern> <seconds>: until status.txt has a line matching it.
wait_for() {
  i=0
  while [ $i -lt $(($2 * 5)) ]; do
    grep -q -- "$1" "$status" 2>/dev/null && return 0
    if [ -n "$fixture_pid" ] && ! kill -0 "$fixture_pid" 2>/dev/null; then
      grep -q -- "$1" "$status" 2>/dev/null && return 0
      return 1
    fi
    sleep 0.2
    i=$((i + 1))
  done
  return 1
}

expect_line() {
  grep -qx -- "$1" "$status" || fail "expected '$1' in the fixture's report"
}

# pixel <png> <x> <y>: "r g b" of that pixel.
pixel() {
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r+0.5)] %[fx:int(255*p{$2,$3}.g+0.5)] %[fx:int(255*p{$2,$3}.b+0.5)]" info:
}

# near <"r g b"> <r> <g> <b>: each channel within 12.
near() {
  set -- $1 $2 $3 $4
  for d in $(($1 - $4)) $(($2 - $5)) $(($3 - $6)); do
    [ "${d#-}" -le 12 ] || return 1
  done
  return 0
}

shot() { import -window root -crop "640x420+$LEFT+$TOP" +repage "$1" 2>/dev/null; }

started=$(date +%s)
(cd "$work" && exec wine "$fixture" "$tag" >"$work/fixture.out" 2>&1) &
fixture_pid=$!

if ! wait_for "^READY" $READY_SECONDS; then
  echo "fixture report:"; cat "$status" 2>/dev/null; cat "$work/fixture.out"
  fail "the fixture never became ready"
  exit 1
fi

echo "fixture ready after $(($(date +%s) - started)) s"
# The browser is found by its tag: make sure that works, or the check for
# leftovers at the end would prove nothing.
pgrep -f -- "$tag" >/dev/null || fail "no browser process carries the tag $tag"

# Frames arrive asynchronously: wait until the box is on screen.
png="$out/screenshot.png"
i=0
box=""
while [ $i -lt $((STEP_SECONDS * 2)) ]; do
  shot "$png"
  box=$(pixel "$png" 400 300)
  near "$box" 32 96 192 && break
  sleep 0.5
  i=$((i + 1))
done
near "$box" 32 96 192 || fail "the page's box is not on screen (pixel 400,300 = $box)"
button=$(pixel "$png" 160 90)
near "$button" 240 200 0 || fail "the page's button is not on screen (pixel 160,90 = $button)"
for xy in "10 10" "630 410" "20 300" "620 30"; do
  margin=$(pixel "$png" $xy)
  near "$margin" 255 0 255 || fail "the margin at $xy is not see-through (pixel = $margin)"
done
# Half-transparent green in the margin: the frame carries premultiplied
# alpha. Wine without a compositor shows such a pixel as its premultiplied
# colour over black (0,128,0); a compositing desktop blends it with the
# backdrop (128,128,128). Straight green (0,255,0) would be a frame pushed
# without premultiplying.
half=$(pixel "$png" 20 215)
near "$half" 0 128 0 || near "$half" 128 128 128 ||
  fail "the half-transparent square is not premultiplied (pixel 20,215 = $half)"
echo "screenshot: box $box, button $button, margin $margin (backdrop magenta), half-transparent $half -> $png"

# A real click on the button calls the bound function with its argument.
xdotool mousemove $((LEFT + 160)) $((TOP + 90)) click 1
wait_for "^BOUND clicked:42$" $STEP_SECONDS || fail "the click did not reach hostEcho"

# Typed text reaches the first input; Tab moves on to the second (once).
xdotool mousemove $((LEFT + 160)) $((TOP + 174)) click 1
sleep 0.5
xdotool type --delay 60 "hello"
xdotool key Tab
sleep 0.3
xdotool type --delay 60 "xy"
wait_for "^INPUTS hello|xy| b$" $STEP_SECONDS ||
  fail "typed text and Tab did not reach the inputs: $(grep '^INPUTS' "$status" | tail -1)"

touch "$work/quit.txt"
wait_for "^EXIT" $STEP_SECONDS || fail "the fixture did not end"
i=0
while kill -0 "$fixture_pid" 2>/dev/null && [ $i -lt $((STEP_SECONDS * 5)) ]; do
  sleep 0.2
  i=$((i + 1))
done
wait "$fixture_pid" 2>/dev/null
fixture_pid=""

expect_line "CREATED layered=1"
expect_line "LOADED 0"
expect_line "SCRIPT_INT 42"
expect_line "SCRIPT_BOOL 10"
expect_line "SCRIPT_TEXT 6162d6d033"
expect_line "SCRIPT_TITLE fixture"
expect_line "SECOND_CREATE 0"
expect_line "FIRST_VIEW_WORKS 1"
expect_line "CALLBACK_STOPS 1"
expect_line "HITTEST ok"
expect_line "URL_EMPTY 1"
expect_line "TITLE fixture"
expect_line "USER_VALUE 1"
expect_line "MAIN_FRAME 1"
expect_line "SNAPSHOT $((54 + 640 * 420 * 4)) BM 640x420"
expect_line "DESTROY_RESTORES 1"

# The browser ends with the last view.
i=0
while pgrep -f -- "$tag" >/dev/null && [ $i -lt $((BROWSER_EXIT_SECONDS * 5)) ]; do
  sleep 0.2
  i=$((i + 1))
done
if pgrep -f -- "$tag" >/dev/null; then
  fail "browser processes outlived the host: $(pgrep -f -- "$tag" | tr '\n' ' ')"
fi

if [ $failures -ne 0 ]; then
  echo "fixture report:"; cat "$status"
  echo "webview e2e: $failures failure(s)"
  exit 1
fi
echo "webview e2e: all checks passed"
