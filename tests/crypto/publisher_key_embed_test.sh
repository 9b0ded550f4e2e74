#!/bin/sh
# The build step that turns -DZIR_PUBLISHER_KEY into the carried CNG blob:
# the PEM key (either point form) and the raw point give one and the same
# blob; a private key, another curve and a file of no known form stop the build.
set -u
script=$1
work=$(mktemp -d /tmp/zir-key-embed-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
embed() { cmake -DKEY="$1" -DOUT="$2" -DSYMBOL=kKey -DOPENSSL="$(command -v openssl)" -P "$script" >"$2.log" 2>&1; }
blob() { sed -n 's/.*kKey\[\] = {\(.*\)};/\1/p' "$1"; }

openssl ecparam -name prime256v1 -genkey -noout -out key.pem
openssl ec -in key.pem -pubout -out pub.pem 2>/dev/null
openssl ec -in key.pem -pubout -conv_form compressed -out pub-compressed.pem 2>/dev/null
openssl ec -in key.pem -pubout -outform DER 2>/dev/null | tail -c 65 >pub.raw
openssl ecparam -name secp384r1 -genkey -noout -out p384.pem
openssl ec -in p384.pem -pubout -out p384.pub.pem 2>/dev/null

for form in pub.pem pub-compressed.pem pub.raw; do
  embed "$form" "$form.cpp" || fail "$form refused: $(cat "$form.cpp.log")"
done
expected=$(blob pub.pem.cpp)
# "ECS1", key size 32, then X and Y: 72 bytes.
[ "$(echo "$expected" | tr ',' '\n' | wc -l)" = 72 ] || fail "blob is not 72 bytes: $expected"
case "$expected" in 0x45,0x43,0x53,0x31,0x20,0x00,0x00,0x00,*) ;; *) fail "blob header: $expected" ;; esac
[ "$(blob pub-compressed.pem.cpp)" = "$expected" ] || fail "compressed PEM gives another blob"
[ "$(blob pub.raw.cpp)" = "$expected" ] || fail "raw point gives another blob"
# X is the point's bytes 2..33.
x=$(tail -c 64 pub.raw | head -c 32 | od -An -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//; s/\([0-9a-f][0-9a-f]\)/0x\1/g; s/ /,/g')
case "$expected" in *"$x"*) ;; *) fail "X of the point is not in the blob" ;; esac

embed "" none.cpp || fail "no key refused"
grep -q 'kKeySize = 0;' none.cpp || fail "no key gives a non-empty blob"

printf 'not a key\n' >junk.txt
for bad in key.pem p384.pub.pem junk.txt missing.pem; do
  if embed "$bad" "$bad.cpp"; then fail "$bad was accepted"; fi
done
grep -q 'private key' key.pem.cpp.log || fail "the private key refusal does not say why: $(cat key.pem.cpp.log)"

[ $failures = 0 ] && echo "publisher key embedding: ok"
exit $((failures != 0))
