#!/bin/bash
# Benchmark of the installation (make bench), one run, printed as ratios:
#  1. full install of a generated package (default 1 GiB in 10,000 files) from
#     nginx over HTTPS on loopback, click to "安装完成", against the same
#     work done by hand: curl of every volume + 7zz x + cp -r   (goal <= 1.3x);
#  2. a re-install with nothing changed: its placement decisions (one MD5 of
#     every target, timed inside Wine by engine_placement_bench) against
#     md5sum over the installed tree                             (goal <= 1.2x);
#  3. the installer process's peak resident memory               (goal < 64 MiB).
# ZIR_BENCH_MB and ZIR_BENCH_FILES scale the package.
set -u
here=$(cd "$(dirname "$0")" && pwd)
ZIR_ROOT=$(cd "$here/../../.." && pwd)
: "${ZIR_BUILD:=$ZIR_ROOT/build}"
if [ -z "${DISPLAY:-}" ]; then
  exec "$ZIR_ROOT/tests/harness/with-xvfb.sh" "$0" "$@"
fi
ZIR_WORK="$ZIR_BUILD/bench-install"
ZIR_EXE="$ZIR_BUILD/ZIRadazev.exe"
ZIR_TOOLS="$ZIR_BUILD"
publish="${ZIR_PUBLISH:-$ZIR_BUILD/native/tools/zir-publish/zir-publish}"
. "$ZIR_ROOT/tools/demo/install-lib.sh"
megabytes=${ZIR_BENCH_MB:-1024}
files=${ZIR_BENCH_FILES:-10000}
kVolumeSize=64m
kRunWaitS=1800

for need in "$ZIR_EXE" "$publish" "$ZIR_TOOLS/tests/tls/zir_trust_ca.exe"; do
  [ -e "$need" ] || { echo "bench install: $need is missing (make all)"; exit 1; }
done
mem_pid=""
finish() {
  [ -n "$mem_pid" ] && kill "$mem_pid" 2>/dev/null
  zir_stop_all
  rm -rf "$ZIR_WORK/source" "$ZIR_WORK/www" "$ZIR_WORK/baseline" "$ZIR_WORK/sandbox"
}
trap finish EXIT
now() { date +%s.%N; }
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (a/b if b else 0))" "$1" "$2"; }
elapsed() { python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$2"; }

rm -rf "$ZIR_WORK"
mkdir -p "$ZIR_WORK"
echo "generating ${megabytes} MiB in $files files"
python3 - "$ZIR_WORK/source" "$megabytes" "$files" <<'PY'
import os, random, sys
root, mb, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = mb * 1024 * 1024 // n
rng = random.Random(20261221)
# Half random, half repeated text: compresses like a mix of programs and data.
text = (b"Velmora platform data line %d\r\n" * 64)
for i in range(n):
    folder = os.path.join(root, "module%02d" % (i % 40), "part%03d" % (i // 40 % 250))
    os.makedirs(folder, exist_ok=True)
    body = rng.randbytes(size // 2) + (text * (size // len(text) + 1))[: size - size // 2]
    with open(os.path.join(folder, "file%05d.dat" % i), "wb") as f:
        f.write(body)
PY
"$publish" build $(zir_sign_option) --source "$ZIR_WORK/source" --out "$ZIR_WORK/www" --time 1 --volume-size "$kVolumeSize" --level 1 >/dev/null ||
  exit 1
"$ZIR_ROOT/tests/tls/make-ca.sh" "$ZIR_WORK/tls" >/dev/null || exit 1
port=$(zir_free_port)
zir_start_nginx "$ZIR_WORK/www" "$port" "$ZIR_WORK/tls" || exit 1
url="https://localhost:$port/"
zir_make_prefix
zir_trust_ca "$ZIR_WORK/tls/ca.pem" || exit 1

# Baseline: the same package fetched, unpacked and copied by the stock tools.
mkdir -p "$ZIR_WORK/baseline/dl" "$ZIR_WORK/baseline/x" "$ZIR_WORK/baseline/out"
sync
t0=$(now)
for v in "$ZIR_WORK/www/r/"1_setup.7z.*; do
  curl -s --cacert "$ZIR_WORK/tls/ca.pem" -o "$ZIR_WORK/baseline/dl/$(basename "$v")" "${url}r/$(basename "$v")" || exit 1
done
7zz x -y -bd -o"$ZIR_WORK/baseline/x" "$ZIR_WORK/baseline/dl/1_setup.7z.001" >/dev/null || exit 1
cp -r "$ZIR_WORK/baseline/x/." "$ZIR_WORK/baseline/out/"
sync
t1=$(now)
baseline_full=$(elapsed "$t0" "$t1")
rm -rf "$ZIR_WORK/baseline"

# watch_memory <pid>: the installer process's highest VmHWM and RssAnon (KiB),
# and the resident size when the watch began (the program idle with its page).
watch_memory() {
  local peak=0 anon=0 idle="" p v a
  while kill -0 "$1" 2>/dev/null; do
    for p in $(pgrep -f 'bench\\ZIRadazev.exe' 2>/dev/null); do
      read -r v a <<<"$(awk '/^VmHWM/ { h = $2 } /^RssAnon/ { r = $2 } END { print h + 0, r + 0 }' "/proc/$p/status" 2>/dev/null)"
      [ -z "$idle" ] && idle=$v
      [ "${v:-0}" -gt "$peak" ] && peak=$v
      [ "${a:-0}" -gt "$anon" ] && anon=$a
    done
    echo "$peak $anon ${idle:-0}" >"$ZIR_WORK/peak-kib"
    sleep 0.2
  done
}

# run_install: click to "安装完成"; sets t_click, t_place (正在安装...), t_done.
run_install() {
  zir_start_app
  win=$(zir_wait_window "$kZirWindowWaitS" "Velmora-安装") || { echo "no installer window"; return 1; }
  zir_page_ready 60 || return 1
  watch_memory "$app_pid" &
  mem_pid=$!
  sync
  t_click=$(now)
  zir_click "$win" "#startInstall" || return 1
  t_place=""
  local m last="" limit=$((SECONDS + kRunWaitS))
  : >"$ZIR_WORK/phases"
  while [ $SECONDS -lt $limit ]; do
    m=$(zir_message)
    if [ "$m" != "$last" ]; then
      rss=$(for p in $(pgrep -f 'bench\\ZIRadazev.exe'); do awk '/^VmRSS/ { print $2 }' "/proc/$p/status"; done | head -1)
      echo "$(elapsed "$t_click" "$(now)")s $m (resident $((${rss:-0} / 1024)) MiB)" >>"$ZIR_WORK/phases"
      last=$m
    fi
    [ -z "$t_place" ] && [ "$m" = "正在安装..." ] && t_place=$(now)
    [ -z "$t_place" ] && [ "$m" = "正在配置..." ] && t_place=$(now)
    case "$m" in
      安装完成*) t_done=$(now); break ;;
      安装失败*) echo "install failed: $m"; return 1 ;;
    esac
    sleep 0.1
  done
  [ -n "$t_place" ] || t_place=$t_done
  zir_wait_exit 60
  wait "$mem_pid" 2>/dev/null
  mem_pid=""
}

echo "installing (full)"
zir_new_installer bench "$url" 'num=3\r\n'
run_install || exit 1
install_full=$(elapsed "$t_click" "$t_done")
sed 's/^/   /' "$ZIR_WORK/phases"
read -r peak_kib anon_kib idle_kib <"$ZIR_WORK/peak-kib"

echo "taking every decision of a re-install with nothing changed"
read -r place_again queued <<<"$(wine "$ZIR_BUILD/tests/engine/engine_placement_bench.exe" 'D:\tavrin' 2>/dev/null | tr -d '\r')"
sync
t0=$(now)
(cd "$ZIR_D/tavrin" && find . -path ./temp -prune -o -type f -print0 | xargs -0 md5sum >/dev/null)
t1=$(now)
baseline_md5=$(elapsed "$t0" "$t1")

echo
echo "install benchmark (${megabytes} MiB, $files files, $(nproc) cores)"
printf '  full install         %8ss  vs curl+7zz+cp %8ss  ratio %s  (goal <= 1.3)\n' "$install_full" "$baseline_full" \
  "$(ratio "$install_full" "$baseline_full")"
printf '  no-change decisions  %8ss  vs md5sum       %8ss  ratio %s  (goal <= 1.2; %s entries queued)\n' "$place_again" \
  "$baseline_md5" "$(ratio "$place_again" "$baseline_md5")" "$queued"
printf '  installer peak RSS   %8s MiB (goal < 64; %s MiB private; %s MiB already with the page idle)\n' \
  "$((peak_kib / 1024))" "$((anon_kib / 1024))" "$((idle_kib / 1024))"
