#!/usr/bin/env python3
"""Loopback HTTP/HTTPS test server for the installer's tests.

Serves static files (with byte ranges) and a set of scripted routes
(redirects, cookies, status codes, slow, stalled or broken answers,
multipart echo, large bodies), and optionally an HTTP CONNECT proxy that
tunnels to loopback only. Binds 127.0.0.1 only, picks free ports, and stops
by itself after an idle time and a total time. See README.md beside this
file for the command line.
"""
import argparse
import hashlib
import re
import select
import http.server
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

PATTERN = bytes(range(256)) * 4096  # 1 MiB, the body of /_/big
ENDLESS_CAP = 1 << 30  # an "endless" answer stops here if the client never does
STATE_LOCK = threading.Lock()
REQUEST_COUNTS = {}   # path -> requests seen
BYTES_SENT = {}       # path -> body bytes sent
FAULTS = {}           # path -> dict(status, count, drop, delay, rate, stall, norange, endless)
IN_FLIGHT = {}        # path -> static answers under way now
WATCHED = ["\0", 0]   # /_/inflight: the paths watched (a prefix), the most of their answers at once
DELAY = [0.0]         # --delay: seconds before every answer
PROXY_TARGETS = {"127.0.0.1", "localhost", "::1"}  # the proxy tunnels to loopback only
LINK_PIECE = 64 * 1024  # --link-rate: bytes sent at a time, each waiting for its turn on the link
LINK_DEPTH_S = 0.01     # --link-rate: seconds of the line's capacity an idle line saves up
LAST_ACTIVITY = [time.monotonic()]


class Link:
    """--link-rate: one line shared by every answer, as a café's uplink is.
    Each piece of body takes its slot in the line's time (a token bucket): a
    line that sat idle saves up at most LINK_DEPTH_S of its capacity, enough
    that a sleep woken late does not slow the line down."""

    def __init__(self, rate):
        self.rate = rate
        self.depth = max(4 * LINK_PIECE / rate, LINK_DEPTH_S)
        self.lock = threading.Lock()
        self.free_at = time.monotonic()

    def take(self, size):
        with self.lock:
            now = time.monotonic()
            start = max(self.free_at, now - self.depth)
            self.free_at = start + size / self.rate
            wait = self.free_at - now
        if wait > 0:
            time.sleep(wait)


LINK = [None]         # the paced line, when --link-rate is given
CONN_RATE = [0]       # --conn-rate: bytes a second each connection gets at most


def touch():
    LAST_ACTIVITY[0] = time.monotonic()


def parse_fault(spec):
    """'/path status=503 count=2 drop=100 delay=1.5 rate=65536' -> (path, rule)."""
    words = spec.split()
    path, rule = words[0], {}
    for word in words[1:]:
        key, _, value = word.partition("=")
        rule[key] = float(value) if key in ("delay", "stall") else int(value)
    return path, rule


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ZirTestServer/1"
    timeout = 120  # a client that goes quiet does not hold a thread for ever

    def handle(self):
        # TLS handshakes run here, in the connection's own thread, so a client
        # that refuses the certificate (or stalls) never blocks the listener.
        if isinstance(self.connection, ssl.SSLSocket):
            try:
                self.connection.do_handshake()
            except (ssl.SSLError, OSError):
                self.close_connection = True
                return
        super().handle()

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s %s\n" % (self.server.scheme, fmt % args))

    # ---- plumbing ----
    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            return self.rfile.read(length)
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def send_body(self, status, body, content_type="text/plain", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.write_body(body)

    def write_body(self, body):
        rule = self.fault or {}
        stall = rule.get("stall")
        if stall:
            # The headers went out; then nothing at all, and the connection closes.
            self.wfile.flush()
            end = time.monotonic() + stall
            while time.monotonic() < end:
                touch()
                time.sleep(0.1)
            self.close_now()
            return
        drop = rule.get("drop")
        if drop is not None:
            self.send_bytes(body[:drop])
            self.wfile.flush()
            self.close_now()
            return
        rate = rule.get("rate")
        if rate:
            step = max(1, rate // 10)
            for i in range(0, len(body), step):
                self.send_bytes(body[i:i + step])
                self.wfile.flush()
                touch()
                if i + step < len(body):  # done once the last byte is out
                    time.sleep(0.1)
            return
        self.send_bytes(body)

    def send_bytes(self, data):
        paced = not self.counted_path.startswith("/_/")
        # --conn-rate: this connection's own line (what one TCP stream gets
        # over a lossy route, or through a router that shapes per connection).
        if paced and CONN_RATE[0] and getattr(self, "own_line", None) is None:
            self.own_line = Link(CONN_RATE[0])
        own = getattr(self, "own_line", None) if paced else None
        if paced and (LINK[0] or own):
            for i in range(0, len(data), LINK_PIECE):
                piece = data[i:i + LINK_PIECE]
                if own:
                    own.take(len(piece))
                if LINK[0]:
                    LINK[0].take(len(piece))
                self.wfile.write(piece)
        else:
            self.wfile.write(data)
        with STATE_LOCK:
            BYTES_SENT[self.counted_path] = BYTES_SENT.get(self.counted_path, 0) + len(data)

    def close_now(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def query(self):
        return urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)

    def q1(self, name, default=None):
        values = self.query().get(name)
        return values[0] if values else default

    # ---- dispatch ----
    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def dispatch(self):
        touch()
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        self.body = self.read_body() if self.command == "POST" else b""
        self.counted_path = path
        with STATE_LOCK:
            REQUEST_COUNTS[path] = REQUEST_COUNTS.get(path, 0) + 1
            seen = REQUEST_COUNTS[path]
            rule = dict(FAULTS.get(path, {}))
        if DELAY[0] and not path.startswith("/_/"):
            time.sleep(DELAY[0])
        # A rule with count applies to the first `count` requests only.
        self.fault = rule if rule and (not rule.get("count") or seen <= rule["count"]) else None
        if self.fault and self.fault.get("delay"):
            time.sleep(self.fault["delay"])
        if self.fault and self.fault.get("status"):
            code = self.fault["status"]
            self.fault = dict(self.fault, status=None)
            return self.send_body(code, b"fault %d\n" % code)
        route = path[3:].split("/")[0] if path.startswith("/_/") else None
        handler = getattr(self, "route_" + route, None) if route else None
        if handler:
            return handler(path)
        with STATE_LOCK:
            IN_FLIGHT[path] = IN_FLIGHT.get(path, 0) + 1
            now = sum(n for p, n in IN_FLIGHT.items() if p.startswith(WATCHED[0]))
            WATCHED[1] = max(WATCHED[1], now)
        try:
            return self.serve_static(path)
        finally:
            with STATE_LOCK:
                IN_FLIGHT[path] -= 1

    # ---- static files ----
    def serve_static(self, path):
        root = os.path.realpath(self.server.root)
        full = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if not (full == root or full.startswith(root + os.sep)) or not os.path.isfile(full):
            return self.send_body(404, b"not found\n")
        size = os.path.getsize(full)
        if (self.fault or {}).get("endless"):
            return self.send_endless(full)
        start, end = 0, size - 1
        wanted = self.headers.get("Range")
        honoured = wanted and not (self.fault or {}).get("norange")
        if honoured:
            match = re.fullmatch(r"bytes=(\d*)-(\d*)", wanted.strip())
            if not match or (not match.group(1) and not match.group(2)):
                honoured = False
            elif not match.group(1):  # the last N bytes
                start = max(0, size - int(match.group(2)))
            else:
                start = int(match.group(1))
                if match.group(2):
                    end = min(end, int(match.group(2)))
            if honoured and start >= size:
                return self.send_body(416, b"range not satisfiable\n", extra=[("Content-Range", "bytes */%d" % size)])
        self.send_response(206 if honoured else 200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(end - start + 1 if size else 0))
        if honoured:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        if self.command == "HEAD":
            return
        with open(full, "rb") as f:
            f.seek(start)
            left = end - start + 1
            if self.fault and any(self.fault.get(k) for k in ("rate", "stall")) or (self.fault or {}).get("drop") is not None:
                return self.write_body(f.read(left))
            while left > 0:
                piece = f.read(min(left, 1 << 20))
                if not piece:
                    break
                self.send_bytes(piece)
                left -= len(piece)
                touch()

    def send_endless(self, full):
        """The file, then pattern bytes with no end announced or sent (up to
        ENDLESS_CAP), until the client goes away."""
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if self.command == "HEAD":
            return
        with open(full, "rb") as f:
            body = f.read()
        try:
            self.send_bytes(body)
            sent = len(body)
            while sent < ENDLESS_CAP:
                self.send_bytes(PATTERN)
                sent += len(PATTERN)
                touch()
        except OSError:
            pass

    # ---- scripted routes ----
    def route_status(self, path):
        """/_/status/<code>: that status, body 'status <code>'."""
        code = int(path.split("/")[3])
        self.send_body(code, b"status %d\n" % code)

    def route_redirect(self, path):
        """/_/redirect?to=<location>&code=302&cookie=<set-cookie value>(repeatable)&content=<content-location>
        With content (Content-Location, sent first) and no to, the answer has no Location at all."""
        code = int(self.q1("code", "302"))
        content = self.query().get("content", [])
        to = self.q1("to", None if content else "/")
        extra = [("Content-Location", c) for c in content]
        extra += [("Location", to)] if to is not None else []
        extra += [("Set-Cookie", c) for c in self.query().get("cookie", [])]
        self.send_body(code, b"redirect\n", extra=extra)

    def route_chain(self, path):
        """/_/chain/<n>?code=302&form=absolute|scheme|root|relative: n hops, then 200.
        Every hop sets cookie hop<n>=1; the end echoes the Cookie header."""
        n = int(path.split("/")[3])
        if n <= 0:
            body = ("chain end\ncookie: %s\n" % self.headers.get("Cookie", "")).encode()
            return self.send_body(200, body)
        code = int(self.q1("code", "302"))
        form = self.q1("form", "root")
        query = urllib.parse.urlsplit(self.path).query
        nxt = "/_/chain/%d%s" % (n - 1, "?" + query if query else "")
        host = self.headers.get("Host", "127.0.0.1")
        location = {"absolute": "%s://%s%s" % (self.server.scheme, host, nxt),
                    "scheme": "//%s%s" % (host, nxt),
                    "root": nxt,
                    "relative": nxt.split("/")[-1]}[form]
        self.send_body(code, b"hop\n", extra=[("Location", location), ("Set-Cookie", "hop%d=1; Path=/" % n)])

    def route_loop(self, path):
        """/_/loop: redirects to itself for ever."""
        self.send_body(302, b"loop\n", extra=[("Location", "/_/loop")])

    def route_echo(self, path):
        """/_/echo: the request as received (request line, headers, blank line, body)."""
        head = self.requestline + "\r\n" + "".join("%s: %s\r\n" % (k, v) for k, v in self.headers.items())
        self.send_body(200, head.encode("latin-1") + b"\r\n" + self.body)

    def route_cookies(self, path):
        """/_/cookies?set=<set-cookie value>(repeatable): sets them, echoes the Cookie header."""
        extra = [("Set-Cookie", c) for c in self.query().get("set", [])]
        self.send_body(200, ("cookie: %s\n" % self.headers.get("Cookie", "")).encode(), extra=extra)

    def route_multipart(self, path):
        """/_/multipart: one line per part: name, filename, length, md5, value (short parts)."""
        ctype = self.headers.get("Content-Type", "")
        boundary = ctype.partition("boundary=")[2].strip('"')
        lines = []
        if boundary:
            for part in self.body.split(b"--" + boundary.encode())[1:]:
                if part.startswith(b"--"):
                    break
                head, _, content = part[2:].partition(b"\r\n\r\n")
                content = content[:-2] if content.endswith(b"\r\n") else content
                disp = head.decode("latin-1")
                name = disp.partition('name="')[2].partition('"')[0]
                filename = disp.partition('filename="')[2].partition('"')[0] if "filename=" in disp else ""
                value = content.decode("latin-1") if len(content) <= 64 else ""
                lines.append("name=%s; filename=%s; length=%d; md5=%s; value=%s" % (
                    name, filename, len(content), hashlib.md5(content).hexdigest(), value))
        self.send_body(200, ("\n".join(lines) + "\n").encode("latin-1"))

    def route_pac(self, path):
        """/_/pac?proxy=HOST:PORT: a proxy auto-configuration script sending everything there."""
        script = 'function FindProxyForURL(url, host) { return "PROXY %s"; }\n' % self.q1("proxy", "127.0.0.1:1")
        self.send_body(200, script.encode(), "application/x-ns-proxy-autoconfig")

    def route_sleep(self, path):
        """/_/sleep?seconds=S: waits, then 200 'slept'."""
        time.sleep(float(self.q1("seconds", "1")))
        self.send_body(200, b"slept\n")

    def route_slow(self, path):
        """/_/slow?size=N&rate=B: N bytes at about B bytes a second."""
        size = int(self.q1("size", "65536"))
        self.fault = {"rate": int(self.q1("rate", "65536"))}
        self.send_body(200, (PATTERN * (size // len(PATTERN) + 1))[:size], "application/octet-stream")

    def route_drop(self, path):
        """/_/drop?size=N&after=K: announces N bytes, sends K, closes the connection."""
        size = int(self.q1("size", "100000"))
        self.fault = {"drop": int(self.q1("after", "1000"))}
        self.send_body(200, (PATTERN * (size // len(PATTERN) + 1))[:size], "application/octet-stream")

    def route_big(self, path):
        """/_/big?size=N: N bytes of bytes(range(256)) repeated, streamed."""
        size = int(self.q1("size", str(1 << 20)))
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if self.command == "HEAD":
            return
        view = memoryview(PATTERN)
        left = size
        while left > 0:
            n = min(left, len(PATTERN))
            self.wfile.write(view[:n])
            left -= n
            touch()

    def route_headers(self, path):
        """/_/headers?size=N: a header block of exactly N bytes (final blank line included), body 'ok'."""
        size = int(self.q1("size", "512"))
        start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: "
        pad = size - len(start) - len("\r\n\r\n")
        block = start + "p" * max(0, pad) + "\r\n\r\n"
        self.wfile.write(block.encode() + b"ok")
        self.close_connection = True

    def route_fault(self, path):
        """/_/fault?path=P&status=N&count=K&drop=B&delay=S&rate=R&stall=S&norange=1&endless=1 (or clear=1): sets P's rule."""
        target = self.q1("path", "/")
        rule = {}
        for key in ("status", "count", "drop", "rate", "norange", "endless"):
            if self.q1(key) is not None:
                rule[key] = int(self.q1(key))
        for key in ("delay", "stall"):
            if self.q1(key) is not None:
                rule[key] = float(self.q1(key))
        with STATE_LOCK:
            if self.q1("clear") is not None:
                FAULTS.pop(target, None)
            else:
                FAULTS[target] = rule
            REQUEST_COUNTS.pop(target, None)
            BYTES_SENT.pop(target, None)
        self.send_body(200, b"ok\n")

    def route_count(self, path):
        """/_/count?path=P: how many requests P has seen (decimal)."""
        with STATE_LOCK:
            n = REQUEST_COUNTS.get(self.q1("path", "/"), 0)
        self.send_body(200, b"%d\n" % n)

    def route_inflight(self, path):
        """/_/inflight?watch=P: from now on, the most answers at once to paths
        starting with P; /_/inflight: that most (decimal)."""
        with STATE_LOCK:
            if self.q1("watch") is not None:
                WATCHED[:] = [self.q1("watch"), 0]
            n = WATCHED[1]
        self.send_body(200, b"%d\n" % n)

    def route_sent(self, path):
        """/_/sent?path=P: how many body bytes P's answers have sent (decimal);
        /_/sent?all=1: all answers outside /_/ together."""
        with STATE_LOCK:
            if self.q1("all"):
                n = sum(sent for p, sent in BYTES_SENT.items() if not p.startswith("/_/"))
            else:
                n = BYTES_SENT.get(self.q1("path", "/"), 0)
        self.send_body(200, b"%d\n" % n)


class ProxyHandler(socketserver.BaseRequestHandler):
    """An HTTP CONNECT proxy to loopback targets. Every tunnel counts as a
    request for the path "CONNECT host:port" (see /_/count)."""

    def handle(self):
        sock = self.request
        sock.settimeout(120)
        head = b""
        try:
            while b"\r\n\r\n" not in head and len(head) < 65536:
                piece = sock.recv(4096)
                if not piece:
                    return
                head += piece
        except OSError:
            return
        touch()
        request = head.split(b"\r\n", 1)[0].decode("latin-1").split()
        if len(request) != 3 or request[0] != "CONNECT":
            sock.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        host, _, port = request[1].rpartition(":")
        host = host.strip("[]")
        key = "CONNECT " + request[1]
        with STATE_LOCK:
            REQUEST_COUNTS[key] = REQUEST_COUNTS.get(key, 0) + 1
        if host not in PROXY_TARGETS or not port.isdigit():
            sock.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection(("127.0.0.1" if host == "localhost" else host, int(port)), timeout=30)
        except OSError:
            sock.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                upstream.sendall(rest)
            peers = {sock: upstream, upstream: sock}
            while True:
                ready, _, _ = select.select(list(peers), [], [], 120)
                if not ready:
                    return
                for side in ready:
                    try:
                        data = side.recv(65536)
                    except OSError:
                        return
                    if not data:
                        return
                    peers[side].sendall(data)
                    touch()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    scheme = "proxy"


def make_server(args, scheme, port):
    server = Server((args.bind, port), Handler)
    server.root, server.scheme, server.verbose = args.root, scheme, args.verbose
    if scheme == "https":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", default=".", help="folder served as static files")
    parser.add_argument("--port", type=int, default=0, help="HTTP port (0: a free one)")
    parser.add_argument("--https-port", type=int, default=0, help="HTTPS port (0: a free one)")
    parser.add_argument("--cert", help="PEM server certificate (enables HTTPS)")
    parser.add_argument("--key", help="PEM private key of --cert")
    parser.add_argument("--no-http", action="store_true", help="serve HTTPS only")
    parser.add_argument("--port-file", help="write 'http PORT' / 'https PORT' lines here once listening")
    parser.add_argument("--idle-timeout", type=float, default=120, help="stop after this many idle seconds")
    parser.add_argument("--max-time", type=float, default=1800, help="stop after this many seconds in all")
    parser.add_argument("--fault", action="append", default=[],
                        help="'PATH status=N count=K drop=B delay=S rate=R' (repeatable)")
    parser.add_argument("--delay", type=float, default=0, help="seconds before every answer (a slow link)")
    parser.add_argument("--link-rate", type=int, default=0,
                        help="bytes a second that all answers share together (a paced line)")
    parser.add_argument("--bind", default="127.0.0.1",
                        help="the address to listen on: loopback, or one of a network namespace the test made")
    parser.add_argument("--conn-rate", type=int, default=0,
                        help="bytes a second each connection gets at most (a line shaped per connection)")
    parser.add_argument("--proxy", action="store_true", help="also run an HTTP CONNECT proxy to loopback")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    for spec in args.fault:
        path, rule = parse_fault(spec)
        FAULTS[path] = rule
    DELAY[0] = args.delay
    if args.link_rate > 0:
        LINK[0] = Link(args.link_rate)
    CONN_RATE[0] = max(args.conn_rate, 0)

    servers = []
    if not args.no_http:
        servers.append(make_server(args, "http", args.port))
    if args.cert:
        servers.append(make_server(args, "https", args.https_port))
    if args.proxy:
        servers.append(ProxyServer(("127.0.0.1", 0), ProxyHandler))
    lines = "".join("%s %d\n" % (s.scheme, s.server_address[1]) for s in servers)
    for s in servers:
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(lines)
        os.replace(tmp, args.port_file)
    sys.stdout.write(lines)
    sys.stdout.flush()

    started = time.monotonic()
    while True:
        time.sleep(0.5)
        now = time.monotonic()
        if now - LAST_ACTIVITY[0] > args.idle_timeout or now - started > args.max_time:
            break
    for s in servers:
        s.shutdown()
    os._exit(0)


if __name__ == "__main__":
    main()
