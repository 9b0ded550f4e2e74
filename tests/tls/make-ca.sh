#!/bin/sh
# Makes a throw-away test CA and server certificates for loopback HTTPS.
#
#   tests/tls/make-ca.sh <outdir>
#
# Writes into <outdir> (created; reused when already complete):
#   ca.pem, ca.key                 the test CA ("ZIR Test CA"), valid 10 years
#   server.pem, server.key         signed by the CA for localhost and 127.0.0.1
#   wronghost.pem, wronghost.key   signed by the CA, but only for other.invalid
#   untrusted.pem, untrusted.key   self-signed for localhost and 127.0.0.1
# Trust the CA inside one Wine prefix with tests/tls/trust-ca.sh <outdir>/ca.pem;
# nothing here touches the Linux machine's own trust store.
set -eu
out=${1:?usage: make-ca.sh <outdir>}
mkdir -p "$out"
exec 9>"$out/.lock"
flock 9
[ -f "$out/untrusted.pem" ] && exit 0
days=3650
cd "$out"

# Server certificate for $1 (name), SAN $2, signed by CA unless $3 = self.
issue() {
  name=$1 san=$2 how=${3:-ca}
  cat >"$name.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$san
EXT
  openssl req -new -newkey rsa:2048 -nodes -keyout "$name.key" -subj "/CN=${name}" -out "$name.csr" 2>/dev/null
  if [ "$how" = self ]; then
    openssl x509 -req -in "$name.csr" -signkey "$name.key" -days $days -sha256 -extfile "$name.ext" \
      -out "$name.pem" 2>/dev/null
  else
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days $days -sha256 \
      -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  fi
  rm -f "$name.csr" "$name.ext"
}

cat >ca.ext <<EXT
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
EXT
openssl req -new -newkey rsa:2048 -nodes -keyout ca.key -subj "/CN=ZIR Test CA" -out ca.csr 2>/dev/null
openssl x509 -req -in ca.csr -signkey ca.key -days $days -sha256 -extfile ca.ext -out ca.pem 2>/dev/null
rm -f ca.csr ca.ext
issue server "DNS:localhost,IP:127.0.0.1"
issue wronghost "DNS:other.invalid"
issue untrusted "DNS:localhost,IP:127.0.0.1" self
