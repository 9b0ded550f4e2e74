# Shared by make demo (tools/demo/run-demo.sh), the install end-to-end suite
# (tests/e2e/install) and its benchmark (tests/bench/install): a Wine prefix
# of its own, a download server on a loopback port, the installer in a fresh
# folder, real X input and the page's state read over the engine browser's
# DevTools port. Source it from bash after setting:
#   ZIR_ROOT   the repository        ZIR_WORK  a folder for this run
#   ZIR_EXE    ZIRadazev.exe          ZIR_TOOLS the Windows build folder (zir_trust_ca.exe)
# Everything started here is recorded in zir_pids and ended by zir_stop_all.

# Generous waits: a 2-core CI machine starts Wine and the browser slowly.
kZirWindowWaitS=${kZirWindowWaitS:-120}
kZirServerWaitS=30

zir_pids=""
app_pid=""
. "$ZIR_ROOT/tools/demo/signing-lib.sh"

zir_log() { printf '%s\n' "$*"; }

zir_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# The run's own prefix: $ZIR_WORK/wineprefix, D: -> $ZIR_WORK/sandbox/d,
# E: -> .../e. The shell folders that a new prefix links to the Linux home
# (the desktop above all) become plain folders, so no shortcut lands in $HOME.
zir_make_prefix() {
  ZIR_BUILD="$ZIR_WORK" "$ZIR_ROOT/tests/harness/prefix.sh"
  # Wine's menu builder stays off (tests/harness/env.sh says why).
  export WINEPREFIX="$ZIR_WORK/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8
  local user_dir
  for user_dir in "$WINEPREFIX"/drive_c/users/*/; do
    for d in Desktop Documents Downloads Music Pictures Videos; do
      if [ -L "$user_dir$d" ]; then rm -f "$user_dir$d" && mkdir -p "$user_dir$d"; fi
    done
  done
  ZIR_D="$ZIR_WORK/sandbox/d"
  ZIR_E="$ZIR_WORK/sandbox/e"
  ZIR_DESKTOP=$(ls -d "$WINEPREFIX"/drive_c/users/*/Desktop | grep -v /Public/ | head -1)
}

# zir_trust_ca <ca.pem>: trusted in this prefix only.
zir_trust_ca() {
  wine "$ZIR_TOOLS/tests/tls/zir_trust_ca.exe" "$(winepath -w "$1" 2>/dev/null)" >/dev/null 2>&1
}

# zir_wait_https <url> <ca.pem>: until the server answers.
zir_wait_https() {
  local i=0
  until curl -s -o /dev/null --cacert "$2" "$1"; do
    i=$((i + 1))
    [ $i -le $((kZirServerWaitS * 10)) ] || return 1
    sleep 0.1
  done
}

# zir_start_nginx <root> <port> <tls dir> [limit_rate]: serves <root> over HTTPS.
zir_start_nginx() {
  local root=$1 port=$2 tls=$3 rate=${4:-0} conf="$ZIR_WORK/nginx"
  mkdir -p "$conf/logs" "$conf/tmp"
  cat >"$conf/nginx.conf" <<NGINX
worker_processes 1;
pid $conf/nginx.pid;
error_log $conf/logs/error.log;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events { worker_connections 64; }
http {
  access_log $conf/logs/access.log;
  client_body_temp_path $conf/tmp;
  proxy_temp_path $conf/tmp;
  fastcgi_temp_path $conf/tmp;
  uwsgi_temp_path $conf/tmp;
  scgi_temp_path $conf/tmp;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $tls/server.pem;
    ssl_certificate_key $tls/server.key;
    root $root;
    limit_rate $rate;
  }
}
NGINX
  nginx -p "$conf" -c "$conf/nginx.conf" -g 'daemon off;' >/dev/null 2>"$conf/logs/stderr.log" &
  nginx_pid=$!
  zir_pids="$zir_pids $nginx_pid"
  zir_wait_https "https://127.0.0.1:$port/" "$tls/ca.pem" || { cat "$conf/logs/stderr.log" "$conf/logs/error.log"; return 1; }
}

# zir_start_test_server <root> <tls dir> [server arguments...]: the fault
# injecting test server over HTTPS; sets test_port.
zir_start_test_server() {
  local root=$1 tls=$2
  shift 2
  rm -f "$ZIR_WORK/test-server.ports"
  python3 "$ZIR_ROOT/tests/server/zir_test_server.py" --root "$root" --no-http --cert "$tls/server.pem" \
    --key "$tls/server.key" --port-file "$ZIR_WORK/test-server.ports" --idle-timeout 600 --max-time 1200 "$@" \
    >/dev/null 2>"$ZIR_WORK/test-server.log" &
  test_server_pid=$!
  zir_pids="$zir_pids $test_server_pid"
  local i=0
  while [ ! -s "$ZIR_WORK/test-server.ports" ]; do
    i=$((i + 1))
    [ $i -le $((kZirServerWaitS * 10)) ] || { cat "$ZIR_WORK/test-server.log"; return 1; }
    sleep 0.1
  done
  test_port=$(awk '$1 == "https" { print $2 }' "$ZIR_WORK/test-server.ports")
}

zir_stop_pid() {
  local p=$1
  kill "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  zir_pids=$(echo " $zir_pids " | sed "s/ $p / /")
}

# zir_new_installer <folder on E:> <base url> [extra config lines]: the
# installer copied into a fresh folder with its config.ini; sets app_dir.
zir_new_installer() {
  app_dir="$ZIR_E/$1"
  rm -rf "$app_dir"
  mkdir -p "$app_dir"
  cp "$ZIR_EXE" "$app_dir/ZIRadazev.exe"
  printf '[local]\r\nurl=%s\r\n%b' "$2" "${3:-}" >"$app_dir/config.ini"
  app_win="E:\\$1\\ZIRadazev.exe"
}

# The engine's browser gets a loopback DevTools port (by default it has none)
# for zir_probe.
zir_start_app() {
  (cd "$app_dir" && exec env ZIR_DEVTOOLS_PORT=0 wine "$app_win" "$@") >/dev/null 2>&1 &
  app_pid=$!
}

# zir_wait_exit <seconds>: sets app_rc (124: still running).
zir_wait_exit() {
  local i=0
  app_rc=124
  while kill -0 "$app_pid" 2>/dev/null; do
    [ $i -ge $(($1 * 10)) ] && return 1
    sleep 0.1
    i=$((i + 1))
  done
  wait "$app_pid" 2>/dev/null
  app_rc=$?
  app_pid=""
}

zir_end_app() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
    kill "$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
  fi
  app_pid=""
}

zir_wait_window() {  # zir_wait_window <seconds> <title>: prints the window id
  local i=0 id=""
  while [ $i -lt $(($1 * 10)) ]; do
    id=$(xdotool search --onlyvisible --name "^$2\$" 2>/dev/null | head -1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    kill -0 "$app_pid" 2>/dev/null || return 1
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

zir_geometry() {  # "x y" of a window
  xdotool getwindowgeometry --shell "$1" | awk -F= '/^X=/{x=$2} /^Y=/{y=$2} END{print x, y}'
}

# The engine's browser (ZIR_DEVTOOLS_PORT=0: a port it picks) names its
# DevTools port in its profile under the prefix's temp folder; one installer
# runs at a time in this prefix.
zir_devtools_port() {
  local file
  file=$(ls -t "$WINEPREFIX"/drive_c/users/*/Temp/zir-node-*/DevToolsActivePort \
    "$WINEPREFIX"/drive_c/users/*/AppData/Local/Temp/zir-node-*/DevToolsActivePort 2>/dev/null | head -1)
  [ -n "$file" ] && head -1 "$file"
}

zir_probe() {  # zir_probe <expression>: the page's value as JSON
  local port
  port=$(zir_devtools_port)
  [ -n "$port" ] || return 1
  node --experimental-websocket --no-warnings "$ZIR_ROOT/tests/e2e/shell/page_probe.js" "$port" "$1" 2>/dev/null
}

zir_message() { zir_probe "return \$('#msg').text()" | sed 's/^"//; s/"$//'; }

# zir_wait_message <seconds> <text...>: until the page shows one of the texts;
# prints the one seen.
zir_wait_message() {
  local limit=$(($1 * 5)) i=0 m t
  shift
  while [ $i -lt $limit ]; do
    m=$(zir_message)
    for t in "$@"; do
      [ "$m" = "$t" ] && { echo "$m"; return 0; }
    done
    sleep 0.2
    i=$((i + 1))
  done
  echo "${m:-<no page>}"
  return 1
}

# zir_click <window> <css selector>: a real click at the element's centre.
zir_click() {
  local at origin
  at=$(zir_probe "var b=document.querySelector('$2').getBoundingClientRect();return Math.round(b.left+b.width/2)+' '+Math.round(b.top+b.height/2)")
  at=${at//\"/}
  [ -n "$at" ] || return 1
  origin=$(zir_geometry "$1")
  set -- $at $origin
  xdotool mousemove $(($1 + $3)) $(($2 + $4)) click 1
}

zir_screenshot() {  # zir_screenshot <window> <png>
  local origin
  origin=$(zir_geometry "$1") || return 1
  set -- "$1" "$2" $origin
  import -window root -crop "640x420+$3+$4" +repage "$2" 2>/dev/null
}

zir_page_ready() {  # the page has loaded and the drive list arrived
  local i=0
  while [ $i -lt $(($1 * 5)) ]; do
    [ "$(zir_probe "return \$('#toggle').text()")" = '"D盘"' ] && return 0
    sleep 0.2
    i=$((i + 1))
  done
  return 1
}

zir_reg_value() {  # zir_reg_value <name>: a value of the uninstall entry (empty when missing; a number in decimal)
  wine reg query 'HKCU\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\tavrin' /v "$1" 2>/dev/null |
    tr -d '\r' | iconv -f GBK -t UTF-8 -c | awk -v n="$1" '$1 == n {
      line = $0; dword = line ~ /REG_DWORD/; sub(/^ *[^ ]+ +REG_[A-Z_]+ */, "", line)
      if (dword) { printf "%d\n", ("0x" == substr(line, 1, 2)) ? hex(substr(line, 3)) : line } else print line }
    function hex(t,  v, k) { v = 0; for (k = 1; k <= length(t); k++) v = v * 16 + index("0123456789abcdef", tolower(substr(t, k, 1))) - 1; return v }'
}

# zir_temp_dir: the prefix's temporary folder as the installer's GetTempPath
# sees it (where ZIRadazev.log is written), as a Linux path.
zir_temp_dir() { winepath -u "$(wine cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')" 2>/dev/null; }

zir_lnk() { python3 "$ZIR_ROOT/tools/demo/lnk_info.py" "$1" 2>/dev/null; }

zir_stop_all() {
  zir_end_app
  for p in $zir_pids; do kill "$p" 2>/dev/null || true; done
  for p in $zir_pids; do wait "$p" 2>/dev/null || true; done
  zir_pids=""
  [ -n "${WINEPREFIX:-}" ] && wineserver -k >/dev/null 2>&1 || true
}
