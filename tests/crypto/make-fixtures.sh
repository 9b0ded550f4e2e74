#!/bin/sh
# Fixtures of the signature tests, made at build time with openssl:
#   signer.pem / signer.pub.pem / signer.pub.raw   the publisher's key (private,
#                                                  PEM public, raw 65-byte point)
#   other.pem / other.pub.pem                      a key that is not the publisher's
#   setup.update                                   a small package list
#   setup.update.sig                               its signature by signer (64 raw bytes r||s)
#   setup.update.other.sig                         its signature by other
#   setup.update.der.sig                           signer's signature as openssl writes it (DER)
# usage: make-fixtures.sh OUT_FOLDER
set -eu
out=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
cd "$out"
for k in signer other; do
  openssl ecparam -name prime256v1 -genkey -noout -out $k.pem
  openssl ec -in $k.pem -pubout -out $k.pub.pem 2>/dev/null
done
# The last 65 bytes of the DER public key are the point 04 || X || Y.
openssl ec -in signer.pem -pubout -outform DER 2>/dev/null | tail -c 65 >signer.pub.raw
printf '{"time":"20261221103000","7z":{"001":{"md5":"0cc175b9c0f1b6a831c399e269772661","size":1}}}' >setup.update
openssl dgst -sha256 -sign signer.pem -out setup.update.der.sig setup.update
python3 "$here/der-to-raw.py" setup.update.der.sig setup.update.sig
openssl dgst -sha256 -sign other.pem -out other.der setup.update
python3 "$here/der-to-raw.py" other.der setup.update.other.sig
rm -f other.der
