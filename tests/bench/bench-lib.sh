# Sourced first by the benchmarks that install from a server of their own
# under Wine: . "$(dirname "$0")/../bench-lib.sh" <bench> "$@"
# Sets here, ZIR_ROOT, ZIR_BUILD, ZIR_WORK (build/bench-<bench>), ZIR_TOOLS
# and publish, sources install-lib.sh (the bench sets ZIR_EXE), and runs the
# bench again under a private Xvfb when no display is given.
zir_bench=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
ZIR_ROOT=$(cd "$here/../../.." && pwd)
: "${ZIR_BUILD:=$ZIR_ROOT/build}"
if [ -z "${DISPLAY:-}" ]; then
  exec "$ZIR_ROOT/tests/harness/with-xvfb.sh" "$0" "$@"
fi
ZIR_WORK="$ZIR_BUILD/bench-$zir_bench"
ZIR_TOOLS="$ZIR_BUILD"
publish="${ZIR_PUBLISH:-$ZIR_BUILD/native/tools/zir-publish/zir-publish}"
. "$ZIR_ROOT/tools/demo/install-lib.sh"

# zir_bench_need <file> ...: the installer, the publisher, the CA tool and
# the bench's own programs are there.
zir_bench_need() {
  local need
  for need in "$ZIR_EXE" "$publish" "$ZIR_TOOLS/tests/tls/zir_trust_ca.exe" "$@"; do
    [ -e "$need" ] || { echo "bench $zir_bench: $need is missing (make all)"; exit 1; }
  done
}
