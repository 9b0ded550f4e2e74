#!/bin/sh
# Runs one step and records its wall time; "--summary" prints the table.
log="${ZIR_BUILD:-build}/.timings"
if [ "$1" = "--summary" ]; then
  echo "---- timing summary ----"
  cat "$log" 2>/dev/null
  sh "$(dirname "$0")/versions.sh"
  failed=0
  grep -q 'FAILED$' "$log" 2>/dev/null && failed=1
  rm -f "$log"
  exit $failed
fi
# "--keep-going NAME CMD...": a failure is recorded for the summary and the
# next steps still run, so one run shows every failing suite.
keep=0
if [ "$1" = "--keep-going" ]; then keep=1; shift; fi
name=$1; shift
mkdir -p "$(dirname "$log")"
start=$(date +%s)
"$@"
rc=$?
printf '%-22s %5ss  %s\n' "$name" "$(( $(date +%s) - start ))" "$([ $rc = 0 ] && echo ok || echo FAILED)" >> "$log"
if [ $rc != 0 ]; then
  echo "step '$name' failed"
  [ $keep = 1 ] && exit 0
  cat "$log"
  rm -f "$log"
fi
exit $rc
