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

# zir_publish_sample <folder> <version> <pub folder> <stamp> <volume size>:
# the sample platform of <version> built into $ZIR_WORK/<folder> and
# published, signed, into $ZIR_WORK/<pub folder>.
zir_publish_sample() {
  "$ZIR_ROOT/samples/build-samples.sh" "$ZIR_WORK/$1" "$2" >/dev/null || exit 1
  "$publish" build $(zir_sign_option) --source "$ZIR_WORK/$1/platform" --rules "$ZIR_ROOT/samples/platform.rules" \
    --out "$ZIR_WORK/$3" --time "$4" --volume-size "$5" >/dev/null || exit 1
}

# zir_serve_published <pub folder>: that published release is what the
# server serves (its r/ folder under $ZIR_WORK/www, replacing the one before).
zir_serve_published() {
  mkdir -p "$ZIR_WORK/www"
  rm -rf "$ZIR_WORK/www/r" && cp -R "$ZIR_WORK/$1/r" "$ZIR_WORK/www/r"
}

# zir_suite_serve <pub folder>: after zir_suite_trust, the test server over
# HTTPS serving that release; $url is its address.
zir_suite_serve() {
  zir_serve_published "$1"
  zir_start_test_server "$ZIR_WORK/www" "$ZIR_WORK/tls" || exit 1
  url="https://localhost:$test_port/"
}

# zir_suite_trust: a test CA in the work folder, the suite's Wine prefix,
# and the CA trusted there.
zir_suite_trust() {
  "$ZIR_ROOT/tests/tls/make-ca.sh" "$ZIR_WORK/tls" || exit 1
  zir_make_prefix
  zir_trust_ca "$ZIR_WORK/tls/ca.pem" || { echo "cannot trust the test CA"; exit 1; }
}

# zir_equals_release <installation> <release>: the installation holds
# $ZIR_WORK/<release>/platform byte for byte: every file the manifest places
# (and publishes) has the release's content.
zir_equals_release() {
  python3 - "$1" "$ZIR_WORK/$2/platform" <<'PY'
import json, os, sys
inst, src = sys.argv[1], sys.argv[2]
manifest = json.loads(open(inst + "/md5.update", "rb").read().decode("gbk"))
bad = 0
for root, _, files in os.walk(src):
    for f in files:
        rel = os.path.relpath(os.path.join(root, f), src)
        entry = [e for e in manifest.values() if e.get("path", "").replace("\\", "/") == rel]
        if not entry:
            print("    not in the manifest:", rel); bad += 1; continue
        e = entry[0]
        if e.get("hide") or rel.endswith(".update") or e.get("one"):
            continue
        got = os.path.join(inst, rel)
        if not os.path.isfile(got) or open(got, "rb").read() != open(os.path.join(root, f), "rb").read():
            print("    differs:", rel); bad += 1
sys.exit(1 if bad else 0)
PY
}
