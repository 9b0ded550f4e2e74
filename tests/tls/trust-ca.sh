#!/bin/sh
# Trusts a test CA inside ONE Wine prefix: the build folder's own
# ($ZIR_BUILD/wineprefix, or $WINEPREFIX when set), never the Linux machine.
#
#   ZIR_BUILD=$PWD/build-x tests/tls/trust-ca.sh <ca.pem>
#
# Runs zir_trust_ca.exe (built by the Windows build into
# $ZIR_BUILD/tests/tls/) under Wine; it adds the certificate to the prefix's
# local-machine Root store, where Schannel (and so libcurl) looks. Safe to
# run again: an existing copy is replaced.
set -eu
ca=${1:?usage: trust-ca.sh <ca.pem>}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../harness/env.sh"
tool="$ZIR_BUILD/tests/tls/zir_trust_ca.exe"
[ -f "$tool" ] || { echo "trust-ca: $tool not built (make BUILD=... windows)" >&2; exit 1; }
"$here/../harness/prefix.sh"
exec wine "$tool" "$(winepath -w "$ca" 2>/dev/null)"
