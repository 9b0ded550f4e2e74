#!/bin/sh
# Extraction of many small files side by side in one folder, the way a
# package stores them (under their digests), through our 7-zip32.dll under
# Wine: files per second at 2,000 and 8,000 files. Wine looks up every name
# that does not exist yet by reading its whole folder, so a per-file lookup
# too many shows here as a rate that falls with the count.
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
. "$root/tests/harness/env.sh"
build=$ZIR_BUILD
dll=$build/companions/7-zip32/7-zip32.dll
driver=$build/tests/archive/archive_bench_extract.exe
[ -f "$dll" ] && [ -f "$driver" ] || { echo "many-files bench: build $build first (7-zip32.dll, archive_bench_extract.exe)"; exit 1; }
work=$build/bench-archive-many
counts=${ZIR_BENCH_COUNTS:-2000 8000}
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

mkdir -p "$work"
for n in $counts; do
  if [ ! -f "$work/flat$n.ready" ]; then
    rm -rf "$work/flat$n" "$work/flat$n.7z"
    python3 - "$work/flat$n" "$n" <<'PY'
import hashlib, os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(n)
text = b"Velmora platform data line\r\n" * 300
os.makedirs(root, exist_ok=True)
for i in range(n):
    body = rng.randbytes(8192) + text + str(i).encode()
    with open(os.path.join(root, hashlib.md5(body).hexdigest() + ".dat"), "wb") as f:
        f.write(body)
PY
    (cd "$work/flat$n" && 7zz a -t7z -bd -bso0 -bsp0 -mx=1 "$work/flat$n.7z" . >/dev/null)
    touch "$work/flat$n.ready"
  fi
  rm -rf "$work/out"
  line=$(wine "$driver" "$(winpath "$dll")" "$(winpath "$work/flat$n.7z")" "$(winpath "$work/out")\\" | tr -d '\r')
  case "$line" in rc=0*) ;; *) echo "many-files bench: extraction failed: $line"; exit 1 ;; esac
  diff -r -q "$work/flat$n" "$work/out" >/dev/null || { echo "many-files bench: output differs ($n files)"; exit 1; }
  s=$(echo "$line" | sed 's/.*seconds=\([0-9.]*\).*/\1/')
  echo "  $n files in one folder: $s s  $(awk "BEGIN { printf \"%.0f\", $n / $s }") files/s"
  rm -rf "$work/out"
done
