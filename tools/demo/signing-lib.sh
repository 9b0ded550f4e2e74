# The publisher's signature for what the demo and the end-to-end suites
# publish. The Makefile makes one key pair per build folder
# ($ZIR_BUILD/signing/) and the Windows build carries its public half, so
# everything served to that build's installer is signed with its private
# half. ZIR_SIGNING_KEY names another private key (the one matching a key
# passed with CMAKE_ARGS=-DZIR_PUBLISHER_KEY=...). Source it from sh or bash
# with ZIR_ROOT set.

# The private key, or nothing when the build folder has none (an installer
# built without a key then takes unsigned lists as before).
zir_signing_key() {
  local key="${ZIR_SIGNING_KEY:-${ZIR_BUILD:-$ZIR_ROOT/build}/signing/publisher.pem}"
  [ -f "$key" ] && echo "$key"
  return 0
}

# zir-publish's signing option for this build: "--sign KEY", or nothing.
zir_sign_option() {
  local key
  key=$(zir_signing_key)
  [ -n "$key" ] && echo "--sign $key"
  return 0
}

# zir_sign FILE: writes FILE.sig, the 64-byte signature the installer checks
# (for lists a suite writes by hand); nothing without a key.
zir_sign() {
  local key der
  key=$(zir_signing_key)
  [ -n "$key" ] || return 0
  der="$1.sig.der"
  openssl dgst -sha256 -sign "$key" -out "$der" "$1" || return 1
  python3 "$ZIR_ROOT/tests/crypto/der-to-raw.py" "$der" "$1.sig" || return 1
  rm -f "$der"
}
