"""Shared fixtures for the end-to-end tests: they start the real program on a
free port and talk to it over loopback.

Environment:
  SOCKS5_SERVER      path of the program (socks5-server)
  SOCKS5_SERVER_CMD  optional command prefix that replaces it, e.g.
                     "wine /path/socks5-server.exe"; the port is appended
  SOCKS5_TEST_SERVER path of socks5-test-server, the library with settings
                     the program fixes (timeouts, credentials, Debug)
"""
import os
import shlex
import socket
import subprocess
import threading
import time

import pytest

# Set when the program under test runs under Wine (the Windows build).
UNDER_WINE = os.environ.get("SOCKS5_UNDER_WINE") == "1"
# Wine ignores the source address given to WSASendMsg, so answers to a client
# that reached the server at a second address leave from the first.
wine_ignores_source_address = pytest.mark.skipif(
    UNDER_WINE, reason="Wine ignores the source address given to WSASendMsg")

STARTUP_TIMEOUT = float(os.environ.get("SOCKS5_STARTUP_TIMEOUT", "20"))
IO_TIMEOUT = float(os.environ.get("SOCKS5_IO_TIMEOUT", "10"))


# Ports free_port has handed out. The system may give a port that was just
# closed to the next bind: two free_port calls in a row (a server's port and
# its metrics port) could name the same one, and the probe that waits for the
# server would then find the metrics endpoint listening on its port.
_handed_out = set()


def free_port():
    """A port free on TCP and UDP, on IPv4 and IPv6, and not handed out
    before in this run."""
    for _ in range(100):
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as t:
            t.bind(("::", 0))
            port = t.getsockname()[1]
            if port in _handed_out:
                continue
            try:
                with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as u:
                    u.bind(("::", port))
            except OSError:
                continue
            _handed_out.add(port)
            return port
    raise RuntimeError("no free port")


# What the program's line at start holds (version, addresses, mode).
START_LINE = " serving on "


def server_command(port, extra=()):
    cmd = os.environ.get("SOCKS5_SERVER_CMD")
    if cmd:
        return shlex.split(cmd) + [str(port), *extra]
    return [os.environ.get("SOCKS5_SERVER", "socks5-server"), str(port), *extra]


class ServerProcess:
    """A running server with its standard error collected line by line."""

    def __init__(self, argv, port):
        self.port = port
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        self._lines = []
        self._cv = threading.Condition()
        self._out = []
        self._pumps = [
            threading.Thread(target=self._pump, args=(self.proc.stderr, self._lines), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True),
        ]
        for t in self._pumps:
            t.start()

    def _pump(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self._cv:
                sink.append(raw.decode("utf-8", "replace").replace("\r", "").rstrip("\n"))
                self._cv.notify_all()

    def wait_ready(self, timeout=STARTUP_TIMEOUT, host="127.0.0.1"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}: {self.log()}")
            try:
                with socket.create_connection((host, self.port), timeout=0.5):
                    pass
            except OSError:
                time.sleep(0.05)
                continue
            # The program's start line is logged once its sockets are open;
            # waiting for it keeps it out of what a test counts afterwards.
            # (The test server, started alone or under another program,
            # has none.)
            if os.environ.get("SOCKS5_TEST_SERVER") not in self.argv:
                self.wait_log_text(START_LINE, max(0.1, deadline - time.monotonic()))
            return self
        raise RuntimeError("server did not start listening")

    def log(self):
        with self._cv:
            return list(self._lines)

    def wait_log(self, predicate, timeout=IO_TIMEOUT):
        """Waits until some log line satisfies predicate; returns that line."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self._lines:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no matching log line; log: {self._lines}")
                self._cv.wait(left)

    def wait_log_text(self, text, timeout=IO_TIMEOUT):
        return self.wait_log(lambda l: text in l, timeout)

    def wait_log_count(self, text, count, timeout=IO_TIMEOUT):
        """Waits until at least count log lines contain text; returns them.
        Gives the lines found so far, fewer than count, when timeout passes
        first (timeout 0 just counts)."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                found = [l for l in self._lines if text in l]
                left = deadline - time.monotonic()
                if len(found) >= count or left <= 0:
                    return found
                self._cv.wait(left)

    def settle(self):
        """Waits for the log line of wait_ready's probe connection (it closes
        without a greeting) and gives the number of lines so far, for
        wait_new_log_text."""
        self.wait_log_text("End of file")
        return len(self.log())

    def wait_new_log_text(self, text, since, timeout=IO_TIMEOUT):
        """Waits for a line containing text among the lines after the first
        `since`; gives that line."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self._lines[since:]:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no new line with {text!r}; log: {self._lines}")
                self._cv.wait(left)

    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        # The rest of its output, up to the end of the pipes.
        for t in self._pumps:
            t.join(timeout=5)

    def sanitizer_reports(self):
        """Lines where a sanitizer build reported a fault (a sanitized server
        that is terminated does not exit through its report's status)."""
        return sanitizer_reports(self)


@pytest.fixture
def start_server(request):
    """Factory: start_server(extra_args=(), test_server=False) -> ServerProcess."""
    started = []
    request.node.started_servers = started

    def start(extra=(), test_server=False):
        port = free_port()
        if test_server:
            argv = [os.environ["SOCKS5_TEST_SERVER"], "--port", str(port), *extra]
        else:
            argv = server_command(port, extra)
        s = ServerProcess(argv, port)
        started.append(s)
        return s.wait_ready()

    yield start
    for s in started:
        s.stop()
    reports = [(s.argv, s.sanitizer_reports()) for s in started if s.sanitizer_reports()]
    if reports:
        pytest.fail(f"sanitizer reports from the server: {reports}", pytrace=False)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test's report ends with what its servers wrote: the server
    says why it closed a connection or refused a request."""
    report = (yield).get_result()
    if report.failed:
        for s in getattr(item, "started_servers", ()):
            report.sections.append((f"server log: {shlex.join(s.argv)}", "\n".join(s.log()[-100:])))


@pytest.fixture(params=["splice", "copy"])
def relay_path(request, monkeypatch):
    """The way a server started after it moves a relay's bulk bytes: through a
    pipe inside the kernel (Linux), or copied through the program, which
    SOCKS5_RELAY_COPY forces. Name it before the server fixtures."""
    if request.param == "copy":
        monkeypatch.setenv("SOCKS5_RELAY_COPY", "1")
    elif UNDER_WINE:
        pytest.skip("the Windows build always copies")
    else:
        monkeypatch.delenv("SOCKS5_RELAY_COPY", raising=False)
    return request.param


@pytest.fixture
def server(start_server):
    """The program as users start it: PROGRAM PORT."""
    return start_server()


class TargetServer:
    """A local TCP server that CONNECT requests go to. Each accepted
    connection runs handler(conn) on a thread of its own, with every socket
    operation bounded; the peer address of each connection is recorded."""

    def __init__(self, handler, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(128)
        self.sock.settimeout(0.2)
        self.host = host
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.peers = []
        self.errors = []
        self._cv = threading.Condition()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    @property
    def addr(self):
        return (self.host, self.port)

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, peer = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(IO_TIMEOUT)
            with self._cv:
                self.peers.append(peer)
                self._cv.notify_all()
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            with conn:
                self.handler(conn)
        except Exception as e:  # reported through .errors, checked by tests that care
            with self._cv:
                self.errors.append(e)
                self._cv.notify_all()

    def wait_peers(self, n, timeout=IO_TIMEOUT):
        """The peer addresses of the first n connections, once they came."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while len(self.peers) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"target saw {len(self.peers)} connections, wanted {n}")
                self._cv.wait(left)
            return list(self.peers[:n])

    def close(self):
        self._stop.set()
        self.sock.close()
        self._thread.join(timeout=5)


def echo_handler(conn):
    """Echoes until end of stream, then ends its own sending."""
    while True:
        data = conn.recv(65536)
        if not data:
            break
        conn.sendall(data)
    conn.shutdown(socket.SHUT_WR)


@pytest.fixture
def target_server():
    """Factory: target_server(handler=echo_handler, host="127.0.0.1") -> TargetServer."""
    started = []

    def start(handler=echo_handler, host="127.0.0.1"):
        t = TargetServer(handler, host)
        started.append(t)
        return t

    yield start
    for t in started:
        t.close()


class Flood:
    """A target that sends until its peer takes nothing for a second (or a
    limit is reached, or the connection ends), counting what went."""

    def __init__(self, limit=256 * 1024 * 1024):
        self.limit = limit
        self.sent = 0
        self.ended = False
        self.held_back = threading.Event()
        self.release = threading.Event()

    def __call__(self, conn):
        conn.settimeout(1.0)
        chunk = os.urandom(64 * 1024)
        try:
            while self.sent < self.limit:
                self.sent += conn.send(chunk)
        except socket.timeout:
            pass
        except (ConnectionResetError, BrokenPipeError):
            self.ended = True
        self.held_back.set()
        self.release.wait(IO_TIMEOUT)


@pytest.fixture
def echo_server(target_server):
    """An IPv4 echo server on loopback."""
    return target_server()


class UDPTarget:
    """A UDP destination on loopback. It records every datagram it receives
    with the sender's address, and answers each with answer(payload): bytes
    to send back (b"" sends an empty datagram), or None for no answer."""

    def __init__(self, host="127.0.0.1", answer=lambda payload: payload):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(0.1)
        self.host = host
        self.port = self.sock.getsockname()[1]
        self.answer = answer
        self._received = []
        self._cv = threading.Condition()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                payload, sender = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                if self._stop.is_set():
                    return
                continue
            with self._cv:
                self._received.append((payload, sender[:2]))
                self._cv.notify_all()
            reply = self.answer(payload)
            if reply is not None:
                try:
                    self.sock.sendto(reply, sender)
                except OSError:
                    pass

    def received(self):
        """[(payload, (ip, port))] in arrival order."""
        with self._cv:
            return list(self._received)

    def wait_received(self, count, timeout=IO_TIMEOUT):
        """Waits until at least count datagrams arrived; returns them all."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while len(self._received) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"target got {len(self._received)} datagrams, wanted {count}")
                self._cv.wait(left)
            return list(self._received)

    def wait_payload(self, payload, timeout=IO_TIMEOUT):
        """Waits until payload arrived; returns everything received."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while payload not in [p for p, _ in self._received]:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"target never got {payload!r}")
                self._cv.wait(left)
            return list(self._received)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.sock.close()


@pytest.fixture
def udp_target():
    """Factory: udp_target(host="127.0.0.1", answer=echo) -> UDPTarget."""
    made = []

    def make(host="127.0.0.1", answer=lambda payload: payload):
        t = UDPTarget(host, answer)
        made.append(t)
        return t

    yield make
    for t in made:
        t.close()


SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                   "runtime error:")


def sanitizer_reports(server):
    """Lines of a sanitizer report in a server's standard error (sanitizer
    builds only; a ThreadSanitizer report does not stop the process)."""
    return [line for line in server.log() if any(mark in line for mark in SANITIZER_MARKS)]


def fd_targets(pid):
    """What each open descriptor of the process stands for, as /proc names
    it ("socket:[INODE]", "pipe:[INODE]", a path); one closed while being
    read is left out."""
    targets = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except FileNotFoundError:
            pass
    return targets


def socket_inodes(pid):
    """The inodes of the process's open sockets, as /proc/net tables name them."""
    return {t[8:-1] for t in fd_targets(pid) if t.startswith("socket:[")}


def listening_sockets(pid, port):
    """How many listening TCP sockets of the process are on port, in the
    namespace of the calling thread."""
    inodes = socket_inodes(pid)
    count = 0
    for table in ("/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"):
        with open(table) as f:
            next(f)
            for row in f:
                cols = row.split()
                if cols[3] == "0A" and int(cols[1].split(":")[1], 16) == port and cols[9] in inodes:
                    count += 1
    return count


def read_http_request(conn):
    """Reads an HTTP request's head; False when the client left first."""
    request = b""
    while b"\r\n\r\n" not in request:
        data = conn.recv(4096)
        if not data:
            return False
        request += data
    return True


# A one-page HTTP server's handler for a target: answers any request with
# "hello".
def hello_http_handler(conn):
    if not read_http_request(conn):
        return
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello\n")
