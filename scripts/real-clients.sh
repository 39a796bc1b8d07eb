#!/usr/bin/env bash
# Drives a running SOCKS5 server with real clients, as users run them:
# curl --socks5 / --socks5-hostname, nc -X 5 -x, and PySocks over TCP and UDP.
# The targets (an HTTP server, a TCP echo, UDP echoes on 127.0.0.1 and ::1)
# are started here on loopback and stopped at the end.
#
#   scripts/real-clients.sh PROXY_PORT
#
# The server may be native or the Windows .exe under Wine. Needs curl,
# netcat-openbsd and Debian's python3 with python3-socks (PySocks).
# Every client call has a timeout; the script ends by itself.
set -u

if [ $# -ne 1 ]; then
  echo "usage: $0 PROXY_PORT" >&2
  exit 2
fi
PROXY_PORT=$1
PY=${SOCKS5_PYTHON:-/usr/bin/python3}
CLIENT_TIMEOUT=${SOCKS5_CLIENT_TIMEOUT:-30}

WORK=$(mktemp -d /tmp/socks5-real-clients.XXXXXX)
TARGETS_PID=
cleanup() {
  if [ -n "$TARGETS_PID" ]; then
    kill "$TARGETS_PID" 2>/dev/null
    wait "$TARGETS_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/www"
echo "hello through the proxy" > "$WORK/www/hello.txt"
head -c 1048576 /dev/urandom > "$WORK/www/big.bin"

cat > "$WORK/helper.py" <<'PYEOF'
import functools, hashlib, http.server, os, socket, socketserver, sys, threading, time

def targets(root, portfile, lifetime):
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *a):
            pass
    class HTTP(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
    httpd = HTTP(("127.0.0.1", 0), functools.partial(Quiet, directory=root))
    threading.Thread(target=httpd.serve_forever, daemon=True).start()

    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.bind(("127.0.0.1", 0))
    tcp.listen(16)
    def echo_conn(c):
        c.settimeout(lifetime)
        with c:
            while True:
                d = c.recv(65536)
                if not d:
                    return
                c.sendall(d)
    def accept_loop():
        while True:
            c, _ = tcp.accept()
            threading.Thread(target=echo_conn, args=(c,), daemon=True).start()
    threading.Thread(target=accept_loop, daemon=True).start()

    udps = []
    for fam, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        u = socket.socket(fam, socket.SOCK_DGRAM)
        u.bind((host, 0))
        udps.append(u)
        def udp_loop(u=u):
            while True:
                d, a = u.recvfrom(65535)
                u.sendto(b"echo:" + d, a)
        threading.Thread(target=udp_loop, daemon=True).start()

    with open(portfile + ".tmp", "w") as f:
        f.write("%d %d %d %d\n" % (httpd.server_address[1], tcp.getsockname()[1],
                                   udps[0].getsockname()[1], udps[1].getsockname()[1]))
    os.rename(portfile + ".tmp", portfile)
    time.sleep(lifetime)

def proxied(proxy_port, timeout, family=socket.AF_INET, kind=socket.SOCK_STREAM, rdns=True):
    import socks
    s = socks.socksocket(family, kind)
    s.settimeout(timeout)
    s.set_proxy(socks.SOCKS5, "127.0.0.1", proxy_port, rdns=rdns)
    return s

def tcp_echo(proxy_port, host, port, size, timeout):
    data = os.urandom(size)
    s = proxied(proxy_port, timeout)
    s.connect((host, port))
    got = bytearray()
    def reader():
        while len(got) < size:
            d = s.recv(65536)
            if not d:
                break
            got.extend(d)
    t = threading.Thread(target=reader, daemon=True)
    t.start()
    s.sendall(data)
    t.join(timeout)
    s.close()
    if bytes(got) != data:
        sys.exit("echoed %d of %d bytes, equal prefix: %s" % (len(got), size, data[:len(got)] == bytes(got)))

def udp_echo(proxy_port, host, port, count, timeout):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = proxied(proxy_port, timeout, kind=socket.SOCK_DGRAM)
    for i in range(count):
        msg = b"datagram %d " % i + os.urandom(16).hex().encode()
        s.sendto(msg, (host, port))
        d, src = s.recvfrom(65535)
        if d != b"echo:" + msg:
            sys.exit("datagram %d: got %r" % (i, d))
        if (socket.inet_pton(fam, src[0]), src[1]) != (socket.inet_pton(fam, host), port):
            sys.exit("datagram %d: source %r, expected %r" % (i, src, (host, port)))
    s.close()

if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "targets":
        targets(args[0], args[1], float(args[2]))
    elif cmd == "tcp-echo":
        tcp_echo(int(args[0]), args[1], int(args[2]), int(args[3]), float(args[4]))
    elif cmd == "udp-echo":
        udp_echo(int(args[0]), args[1], int(args[2]), int(args[3]), float(args[4]))
    elif cmd == "closed-port":
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        print(s.getsockname()[1])
    else:
        sys.exit("unknown command " + cmd)
PYEOF

timeout 900 "$PY" "$WORK/helper.py" targets "$WORK/www" "$WORK/ports" 900 &
TARGETS_PID=$!
for _ in $(seq 1 100); do
  [ -s "$WORK/ports" ] && break
  sleep 0.1
done
if [ ! -s "$WORK/ports" ]; then
  echo "the local targets did not start" >&2
  exit 1
fi
read -r HTTP_PORT ECHO_PORT UDP4_PORT UDP6_PORT < "$WORK/ports"
CLOSED_PORT=$("$PY" "$WORK/helper.py" closed-port)
BIG_SHA=$(sha256sum < "$WORK/www/big.bin" | cut -d' ' -f1)

PASSED=0
FAILED=0
# check NAME EXPECTED-OUTPUT COMMAND...: passes when the command succeeds and
# its standard output equals EXPECTED-OUTPUT ("-" accepts any output).
check() {
  local name=$1 expected=$2 out rc
  shift 2
  out=$(timeout "$CLIENT_TIMEOUT" bash -c '"$@"' _ "$@" 2>"$WORK/err")
  rc=$?
  if [ $rc -eq 0 ] && { [ "$expected" = "-" ] || [ "$out" = "$expected" ]; }; then
    PASSED=$((PASSED + 1))
    echo "ok - $name"
  else
    FAILED=$((FAILED + 1))
    echo "not ok - $name (exit $rc)"
    echo "    output: $(printf '%s' "$out" | head -c 300)"
    echo "    stderr: $(head -c 600 "$WORK/err")"
  fi
}
# check_fails NAME PATTERN COMMAND...: passes when the command fails and its
# standard error matches PATTERN (grep -E).
check_fails() {
  local name=$1 pattern=$2 rc
  shift 2
  timeout "$CLIENT_TIMEOUT" bash -c '"$@"' _ "$@" >/dev/null 2>"$WORK/err"
  rc=$?
  if [ $rc -ne 0 ] && [ $rc -ne 124 ] && grep -Eq "$pattern" "$WORK/err"; then
    PASSED=$((PASSED + 1))
    echo "ok - $name"
  else
    FAILED=$((FAILED + 1))
    echo "not ok - $name (exit $rc)"
    echo "    stderr: $(head -c 600 "$WORK/err")"
  fi
}

P=127.0.0.1:$PROXY_PORT
HELLO="hello through the proxy"
CT=$((CLIENT_TIMEOUT - 5))
curl_get() { curl -sS --max-time "$CT" "$@"; }
curl_sha() { curl -sS --max-time "$CT" "$@" | sha256sum | cut -d' ' -f1; }
nc_get() {
  printf 'GET /hello.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' |
    nc -w "$CT" -X 5 -x "$P" 127.0.0.1 "$HTTP_PORT" | tail -n 1
}
export -f curl_get curl_sha nc_get
export P CT HTTP_PORT

check "curl --socks5, IPv4 target" "$HELLO" curl_get --socks5 "$P" "http://127.0.0.1:$HTTP_PORT/hello.txt"
check "curl --socks5-hostname, name resolved by the server" "$HELLO" \
  curl_get --socks5-hostname "$P" "http://localhost:$HTTP_PORT/hello.txt"
check "curl --socks5 over IPv6 to the proxy" "$HELLO" \
  curl_get --socks5 "[::1]:$PROXY_PORT" "http://127.0.0.1:$HTTP_PORT/hello.txt"
check "curl --socks5-hostname, 1 MiB download intact" "$BIG_SHA" \
  curl_sha --socks5-hostname "$P" "http://127.0.0.1:$HTTP_PORT/big.bin"
check "curl, five downloads on parallel connections" "$BIG_SHA" \
  bash -c 'for i in 1 2 3 4 5; do curl -sS --max-time '"$CT"' --socks5 '"$P"' -o '"$WORK"'/dl.$i http://127.0.0.1:'"$HTTP_PORT"'/big.bin & done; wait;
           sha256sum '"$WORK"'/dl.* | cut -d" " -f1 | sort -u'
# Every dial failure is answered with reply 4 (host unreachable).
check_fails "curl, refused target answered with reply 4" 'SOCKS5 .*\(4\)' \
  curl -sS --max-time "$CT" --socks5 "$P" "http://127.0.0.1:$CLOSED_PORT/"
check "nc -X 5 -x" "$HELLO" nc_get
check "PySocks TCP, 256 KiB echoed" "" \
  "$PY" "$WORK/helper.py" tcp-echo "$PROXY_PORT" 127.0.0.1 "$ECHO_PORT" 262144 "$CT"
check "PySocks TCP, target named by host name" "" \
  "$PY" "$WORK/helper.py" tcp-echo "$PROXY_PORT" localhost "$ECHO_PORT" 1000 "$CT"
check "PySocks UDP, IPv4 target" "" \
  "$PY" "$WORK/helper.py" udp-echo "$PROXY_PORT" 127.0.0.1 "$UDP4_PORT" 5 "$CT"
check "PySocks UDP, IPv6 target" "" \
  "$PY" "$WORK/helper.py" udp-echo "$PROXY_PORT" ::1 "$UDP6_PORT" 5 "$CT"

echo "real clients: $PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
