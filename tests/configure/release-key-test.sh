#!/bin/sh
# Configures the Windows build in scratch folders: a Release configuration
# without -DZIR_PUBLISHER_KEY stops with the message saying how to pass one;
# with a key, or as a Debug configuration, it gets past that check.
#   release-key-test.sh <source folder> <scratch folder>
set -u
src=$1
scratch=$2
failures=0
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT

# configure <name> <arguments...>: the configure's output in $scratch/<name>.log
configure() {
  name=$1
  shift
  cmake -S "$src" -B "$scratch/$name" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw-i686.cmake" "$@" \
    >"$scratch/$name.log" 2>&1
}
check() {  # check <description> <command...>
  what=$1
  shift
  if "$@"; then echo "  ok: $what"; else echo "  FAIL: $what"; failures=$((failures + 1)); fi
}
says_how() { grep -q 'ZIR_PUBLISHER_KEY=/path/publisher.pub.pem' "$scratch/$1.log"; }

openssl ecparam -name prime256v1 -genkey -noout -out "$scratch/key.pem" 2>/dev/null &&
  openssl ec -in "$scratch/key.pem" -pubout -out "$scratch/key.pub.pem" 2>/dev/null || exit 1

for type in Release RelWithDebInfo MinSizeRel; do
  configure "no-key-$type" -DCMAKE_BUILD_TYPE=$type
  rc=$?
  check "$type without a key stops the configure" [ $rc -ne 0 ]
  check "$type without a key says how to pass one" says_how "no-key-$type"
done
# The later checks of the configure (the companions' sources) may fail in a
# scratch folder; only the key check's message matters here.
configure with-key -DCMAKE_BUILD_TYPE=Release -DZIR_PUBLISHER_KEY="$scratch/key.pub.pem"
check "Release with a key passes the key check" sh -c "! grep -q 'must carry the publisher' '$scratch/with-key.log'"
configure debug -DCMAKE_BUILD_TYPE=Debug
check "Debug without a key passes the key check" sh -c "! grep -q 'must carry the publisher' '$scratch/debug.log'"

[ $failures -eq 0 ] || { echo "release key test: $failures check(s) failed"; exit 1; }
echo "release key test: all checks passed"
