#!/bin/bash
# Runs every end-to-end suite (tests/e2e/*/run.sh). Each suite starts and stops
# what it needs; a failing suite fails the run.
#
# The suites that make a Wine prefix of their own (zir_make_prefix, or
# install-suite.sh's zir_suite_trust) run side by side, each on an X display
# of its own: they click with real X input, and two windows centred on one
# screen would take each other's clicks. The suites
# that share the build's prefix run one after the other in one lane, since
# only one installer of a prefix can hold the instance lock. ZIR_E2E_JOBS caps
# the lanes (default: a third of the cores, so a 2-core machine runs them one
# after the other, as the suites' waits were sized for).
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
: "${ZIR_BUILD:=$root/build}"
export ZIR_BUILD
jobs=${ZIR_E2E_JOBS:-$(($(nproc) / 3))}
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

own=()
shared=()
for s in "$root"/tests/e2e/*/run.sh; do
  [ -x "$s" ] || continue
  name=$(basename "$(dirname "$s")")
  if grep -q '^zir_make_prefix\|^zir_suite_trust' "$s"; then own+=("$name"); else shared+=("$name"); fi
done

# run_suite <name> [own]: runs one suite into $out/<name>.log and records its
# outcome in $out/<name>.rc. A suite of its own prefix gets a display of its
# own; the harness then ends that prefix's wineserver, not the build's.
run_suite() {
  local name=$1 s="$root/tests/e2e/$1/run.sh" start rc=0
  start=$(date +%s)
  if [ "${2:-}" = own ]; then
    ZIR_WINEPREFIX="$ZIR_BUILD/e2e-$name/wineprefix" "$root/tests/harness/with-xvfb.sh" "$s" \
      >"$out/$name.log" 2>&1 || rc=$?
  else
    "$s" >"$out/$name.log" 2>&1 || rc=$?
  fi
  echo "$rc $(($(date +%s) - start))" >"$out/$name.rc"
}

run_shared_lane() {
  local name
  for name in "${shared[@]}"; do run_suite "$name"; done
}

if [ "$jobs" -le 1 ]; then
  run_shared_lane
  for name in "${own[@]}"; do run_suite "$name"; done
else
  run_shared_lane &
  running=1
  for name in "${own[@]}"; do
    while [ "$running" -ge "$jobs" ]; do
      wait -n
      running=$((running - 1))
    done
    run_suite "$name" own &
    running=$((running + 1))
  done
  wait
fi

rc=0
for name in "${shared[@]}" "${own[@]}"; do
  echo "== e2e: $name"
  cat "$out/$name.log"
  read -r suite_rc seconds <"$out/$name.rc" 2>/dev/null || { suite_rc=1; seconds=?; }
  if [ "$suite_rc" = 0 ]; then
    echo "-- e2e $name: passed in ${seconds}s"
  else
    echo "FAILED: $root/tests/e2e/$name/run.sh (exit $suite_rc, ${seconds}s)"
    rc=1
  fi
done
exit $rc
