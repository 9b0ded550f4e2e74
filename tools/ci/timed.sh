#!/bin/sh
# Runs one step and records its wall time; "--summary" prints the table.
log="${ZIR_BUILD:-build}/.timings"
if [ "$1" = "--summary" ]; then
  echo "---- timing summary ----"
  cat "$log" 2>/dev/null
  rm -f "$log"
  exit 0
fi
name=$1; shift
mkdir -p "$(dirname "$log")"
start=$(date +%s)
"$@"
rc=$?
printf '%-22s %5ss  %s\n' "$name" "$(( $(date +%s) - start ))" "$([ $rc = 0 ] && echo ok || echo FAILED)" >> "$log"
[ $rc = 0 ] || { echo "step '$name' failed"; cat "$log"; rm -f "$log"; }
exit $rc
