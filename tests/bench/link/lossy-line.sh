# A lossy café line for the link bench (sourced by run.sh): two network
# namespaces of the bench's own, the server's and the installer's, joined
# through vde_switch and wirefilter (Debian's vde2; no netem), which drops
# 1% of the frames and delays each by 25 ms +- 5 ms, each way, at 100 Mbit/s.
# The installer's namespace knows the server as zir-lossy.test (its hosts
# file; Windows answers "localhost" itself), with a certificate for that
# name from the bench's test CA. Everything started is stopped by its id.
# The namespaces are named for this bench's process: two benches at once on
# one machine each have their own line.
kLossyServerNs=zir-lossy-s$$
kLossyClientNs=zir-lossy-c$$
kLossyServerIp=10.226.0.1
kLossyClientIp=10.226.0.2
kLossyLossPercent=1
kLossyDelay=25+5          # ms each way, with its jitter
kLossyMbit=100
kLossyHost=zir-lossy.test
lossy_pidfiles=""

# lossy_up <work folder>: the two namespaces and the line between them.
lossy_up() {
  local dir=$1/vde
  lossy_down
  mkdir -p "$dir" "/etc/netns/$kLossyClientNs" || return 1
  printf '127.0.0.1 localhost\n%s %s\n' "$kLossyServerIp" "$kLossyHost" >"/etc/netns/$kLossyClientNs/hosts"
  ip netns add "$kLossyServerNs" && ip netns add "$kLossyClientNs" || return 1
  ip -n "$kLossyServerNs" link set lo up
  ip -n "$kLossyClientNs" link set lo up
  ip -n "$kLossyServerNs" tuntap add dev zirtapa mode tap || return 1
  ip -n "$kLossyClientNs" tuntap add dev zirtapb mode tap || return 1
  ip -n "$kLossyServerNs" addr add "$kLossyServerIp/24" dev zirtapa
  ip -n "$kLossyClientNs" addr add "$kLossyClientIp/24" dev zirtapb
  ip -n "$kLossyServerNs" link set zirtapa up
  ip -n "$kLossyClientNs" link set zirtapb up
  # Both run as daemons (each ends on a closed standard input otherwise);
  # their pid files say whom to stop.
  ip netns exec "$kLossyServerNs" vde_switch --daemon --pidfile "$dir/switch.pid" --hub --tap zirtapa \
    --sock "$dir/switch" </dev/null >"$1/vde_switch.log" 2>&1 || return 1
  lossy_pidfiles="$dir/switch.pid"
  # Bandwidth in bytes a second.
  ip netns exec "$kLossyClientNs" wirefilter --daemon --pidfile "$dir/wirefilter.pid" \
    -v "$dir/switch:tap://zirtapb" -l "$kLossyLossPercent" -d "$kLossyDelay" \
    -b $((kLossyMbit * 1000 * 1000 / 8)) </dev/null >"$1/wirefilter.log" 2>&1 || return 1
  lossy_pidfiles="$lossy_pidfiles $dir/wirefilter.pid"
  local i=0
  # A refused connection came back across the line: it carries.
  until ip netns exec "$kLossyClientNs" python3 -c '
import socket, sys
s = socket.socket(); s.settimeout(1)
try: s.connect((sys.argv[1], 9))
except ConnectionRefusedError: sys.exit(0)
except OSError: sys.exit(1)' "$kLossyServerIp"; do
    i=$((i + 1)); [ $i -le 30 ] || { echo "bench link: the lossy line does not carry"; return 1; }
  done
}

lossy_down() {
  local file pid
  for file in $lossy_pidfiles; do
    pid=$(cat "$file" 2>/dev/null) && [ -n "$pid" ] && kill "$pid" 2>/dev/null
  done
  lossy_pidfiles=""
  ip netns del "$kLossyServerNs" 2>/dev/null
  ip netns del "$kLossyClientNs" 2>/dev/null
  rm -rf "/etc/netns/$kLossyClientNs"
  return 0
}

# lossy_cert <tls folder>: lossy.pem and lossy.key there, for kLossyHost,
# signed by the folder's test CA.
lossy_cert() {
  [ -s "$1/lossy.pem" ] && return 0
  printf 'basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s\n' "$kLossyHost" \
    >"$1/lossy.ext"
  openssl req -new -newkey rsa:2048 -nodes -keyout "$1/lossy.key" -subj "/CN=$kLossyHost" -out "$1/lossy.csr" \
    2>/dev/null &&
    openssl x509 -req -in "$1/lossy.csr" -CA "$1/ca.pem" -CAkey "$1/ca.key" -CAcreateserial -days 30 -sha256 \
      -extfile "$1/lossy.ext" -out "$1/lossy.pem" 2>/dev/null
}
