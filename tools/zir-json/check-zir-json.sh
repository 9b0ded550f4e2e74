#!/bin/sh
# Checks zir-json's output lines and exit status on small package lists.
# usage: check-zir-json.sh ZIR_JSON
set -u
tool=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/zir-json-check.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
fail=0

# expect NAME STATUS EXPECTED-OUTPUT [OPTION]: runs the tool on $work/NAME
expect() {
  name=$1 status=$2 want=$3
  shift 3
  got=$("$tool" "$@" "$work/$name"; echo "status $?")
  want=$(printf '%s\nstatus %s' "$want" "$status")
  if [ "$got" != "$want" ]; then
    echo "zir-json $* $name:"; echo "  want: $want"; echo "  got:  $got"
    fail=1
  fi
}

# A package list in GBK, as the download server publishes it.
printf '{"time":"2024",\r\n "7z":{"001":{"md5":"AB","size":104857600}},"name":"\326\320\316\304","r":1.50,"l":[1,2,]}' >"$work/list"
expect list 0 '0 0
{"time":"2024","7z":{"001":{"md5":"AB","size":104857600}},"name":"中文","r":1.50,"l":[1,2]}'
expect list 0 "$(printf '0 0\n{\r\n\t"time":"2024",\r\n\t"7z":{\r\n\t\t"001":{\r\n\t\t\t"md5":"AB",\r\n\t\t\t"size":104857600\r\n\t\t}\r\n\t},\r\n\t"name":"中文",\r\n\t"r":1.50,\r\n\t"l":[1,2]\r\n}')" --pretty

printf '{"a":tru}' >"$work/badtoken"
expect badtoken 1 '-6 5'
printf '{"a":[1,2]' >"$work/open"
expect open 1 '-5 11'
printf '' >"$work/empty"
expect empty 1 '-2 0'
# \u escapes stay as they are written.
printf '["\\u4E2D"]' >"$work/escape"
expect escape 0 '0 0
["\\u4E2D"]'

"$tool" "$work/missing" >/dev/null 2>&1
[ $? = 2 ] || { echo "zir-json: a missing file must exit 2"; fail=1; }
"$tool" >/dev/null 2>&1
[ $? = 2 ] || { echo "zir-json: no arguments must exit 2"; fail=1; }
exit $fail
