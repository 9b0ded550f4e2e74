# Sourced first by the suites that install from a test server into a Wine
# prefix of their own: . "$(dirname "$0")/../install-suite.sh" <suite> "$@"
# Sets here, ZIR_ROOT, ZIR_BUILD, ZIR_WORK (the suite's work folder), ZIR_EXE,
# ZIR_TOOLS and publish, and runs the suite again under a private Xvfb when
# no display is given.
zir_suite=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
ZIR_ROOT=$(cd "$here/../../.." && pwd)
: "${ZIR_BUILD:=$ZIR_ROOT/build}"
if [ -z "${DISPLAY:-}" ]; then
  exec "$ZIR_ROOT/tests/harness/with-xvfb.sh" "$0" "$@"
fi
ZIR_WORK="$ZIR_BUILD/e2e-$zir_suite"
ZIR_EXE="$ZIR_BUILD/ZIRadazev.exe"
ZIR_TOOLS="$ZIR_BUILD"
publish="${ZIR_PUBLISH:-$ZIR_BUILD/native/tools/zir-publish/zir-publish}"

# zir_suite_begin [file ...]: the program, the publisher, the CA tool and
# the suite's own files are there; the work folder starts empty; whatever the
# suite starts is stopped when it exits.
zir_suite_begin() {
  local need
  for need in "$ZIR_EXE" "$publish" "$ZIR_TOOLS/tests/tls/zir_trust_ca.exe" "$@"; do
    [ -e "$need" ] || { echo "e2e $zir_suite: $need is missing (make all)"; exit 1; }
  done
  failures=0
  . "$ZIR_ROOT/tests/e2e/lib.sh"
  trap zir_stop_all EXIT
  rm -rf "$ZIR_WORK"
  mkdir -p "$ZIR_WORK"
}

# zir_suite_trust: a test CA in the work folder, the suite's Wine prefix,
# and the CA trusted there.
zir_suite_trust() {
  "$ZIR_ROOT/tests/tls/make-ca.sh" "$ZIR_WORK/tls" || exit 1
  zir_make_prefix
  zir_trust_ca "$ZIR_WORK/tls/ca.pem" || { echo "cannot trust the test CA"; exit 1; }
}
