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
