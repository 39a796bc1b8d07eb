"""Servers behind a real load balancer, in a private network namespace:
HAProxy in TCP mode with `balance source` and PROXY protocol v2 in front of
two server processes. The client's real address (it binds 127.0.0.5) is what
the access log shows and the client allow list decides on; a UDP association
made through the balancer names the instance's advertised address and is
keyed by the client's own address. A second process started with
--reuse-port serves beside the first, and takes over while the first drains."""
import functools
import hashlib
import http.server
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

import socks
from balancer import HAProxy, network_namespace, set_sysctl, unavailable
from conftest import IO_TIMEOUT, ServerProcess, listening_sockets, server_command

pytestmark = pytest.mark.skipif(unavailable() is not None, reason=unavailable() or "")

FRONTEND = ("127.0.0.1", 1080)
HAPROXY_SOURCE = "127.0.0.9"  # the address HAProxy connects to the instances from
# Each instance listens on every address on a port of its own and is reached
# by HAProxy at one address; it advertises another of its addresses for UDP.
INSTANCES = [("s1", "127.0.0.2", 10801, "127.0.0.22"), ("s2", "127.0.0.3", 10802, "127.0.0.33")]
BODY_SIZE = 4 * 1024 * 1024


@pytest.fixture
def netns():
    with network_namespace() as name:
        yield name


@pytest.fixture
def http_target(netns, tmp_path):
    """A threaded HTTP server in the namespace serving one file; gives
    (port, name, size, sha256)."""
    body = os.urandom(BODY_SIZE)
    (tmp_path / "body.bin").write_bytes(body)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        timeout = IO_TIMEOUT

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(tmp_path)))
    httpd.daemon_threads = True
    t = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    t.start()
    yield httpd.server_address[1], hashlib.sha256(body).hexdigest()
    httpd.shutdown()
    httpd.server_close()
    t.join(timeout=5)


@pytest.fixture
def processes():
    """Servers started by a test; stopped (and checked for sanitizer
    reports) when it ends."""
    started = []
    yield started
    for s in started:
        s.stop()
    reports = [(s.argv, s.sanitizer_reports()) for s in started if s.sanitizer_reports()]
    if reports:
        pytest.fail(f"sanitizer reports from the server: {reports}", pytrace=False)


def start_instance(processes, port, extra):
    s = ServerProcess(server_command(port, extra), port)
    processes.append(s)
    return s.wait_ready()


@pytest.fixture
def balanced(netns, tmp_path, processes):
    """Factory: balanced(extra_args) starts the two instances with
    `--proxy-protocol HAPROXY_SOURCE --access-log --udp-advertise ADDR` and
    `extra_args`, and HAProxy in front of them once its health checks pass;
    gives ({name: ServerProcess}, HAProxy)."""
    started = []

    def start(extra=()):
        instances = {}
        for name, _, port, advertise in INSTANCES:
            instances[name] = start_instance(
                processes, port,
                ["--proxy-protocol", HAPROXY_SOURCE, "--access-log", "--udp-advertise", advertise, *extra])
        lb = HAProxy(str(tmp_path), f"{FRONTEND[0]}:{FRONTEND[1]}",
                     [(name, f"{ip}:{port}") for name, ip, port, _ in INSTANCES], HAPROXY_SOURCE)
        started.append(lb)
        lb.wait_checked()
        return instances, lb

    yield start
    for lb in started:
        lb.stop()


def curl(source, url, timeout=60):
    """Fetches url through the balancer from `source`; gives (status, sha256
    of the body)."""
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    r = subprocess.run(["curl", "--silent", "--show-error", "--fail", "--max-time", str(timeout),
                        "--interface", source, "--socks5", f"{FRONTEND[0]}:{FRONTEND[1]}", "-o", "-", url],
                       capture_output=True, env=env, timeout=timeout + 10)
    return r.returncode, hashlib.sha256(r.stdout).hexdigest()


def wait_line(instances, text):
    """The first instance whose log gets a line with text, and that line."""
    deadline = time.monotonic() + IO_TIMEOUT
    while time.monotonic() < deadline:
        for name, inst in instances.items():
            found = inst.wait_log_count(text, 1, timeout=0.02)
            if found:
                return name, found[0]
    raise AssertionError(f"no line with {text!r}: {[i.log() for i in instances.values()]}")


def access_lines(instance):
    return [line for line in instance.log() if " access client=" in line]


def quiet_health_checks(instances):
    """No instance logged anything about the balancer's own connections."""
    for name, inst in instances.items():
        about_checks = [l for l in inst.log() if HAPROXY_SOURCE in l or "PROXY header" in l]
        assert not about_checks, (name, about_checks)


def test_curl_through_haproxy_and_each_instance_logs_the_real_client(balanced, http_target):
    instances, lb = balanced()
    port, digest = http_target
    url = f"http://127.0.0.1:{port}/body.bin"
    # `balance source` keeps a client on one instance: clients from more
    # addresses of the test's host, until both instances served one.
    served = {}
    for last in range(5, 40):
        source = f"127.0.0.{last}"
        status, got = curl(source, url)
        assert (status, got) == (0, digest), (source, status, lb.log())
        # Written when the session ends, which may follow curl's exit.
        name, line = wait_line(instances, f"access client={source}:")
        assert f'command=connect target="127.0.0.1:{port}"' in line and "result=ok" in line, line
        served.setdefault(name, []).append(source)
        if len(served) == 2:
            break
    assert set(served) == {"s1", "s2"}, served
    assert "127.0.0.5" in served["s1"] + served["s2"]
    # Every session an instance logged names a client address, never the
    # balancer's.
    for name, inst in instances.items():
        for line in access_lines(inst):
            assert f"client={HAPROXY_SOURCE}:" not in line, line
    quiet_health_checks(instances)


def test_allow_client_decides_on_the_real_address(balanced, http_target):
    # The balancer's own address is not allowed: a check made on it would
    # refuse everyone.
    instances, lb = balanced(["--allow-client", "127.0.0.5"])
    port, digest = http_target
    url = f"http://127.0.0.1:{port}/body.bin"
    assert curl("127.0.0.5", url) == (0, digest)
    status, _ = curl("127.0.0.6", url)
    assert status != 0
    _, refused = wait_line(instances, "connection from 127.0.0.6:")
    assert "client not allowed" in refused, refused
    quiet_health_checks(instances)


def udp_from(ip):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(IO_TIMEOUT)
    s.bind((ip, 0))
    return s


def test_udp_association_through_haproxy(balanced, udp_target):
    instances, lb = balanced()
    target = udp_target()
    control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        control.settimeout(IO_TIMEOUT)
        control.bind(("127.0.0.5", 0))
        control.connect(FRONTEND)
        assert socks.greet(control) == socks.METHOD_NONE
        reply = socks.request(control, socks.CMD_UDP, "0.0.0.0", 0)
        assert reply.rep == socks.REP_SUCCESS, reply
        # The reply names the advertised address of the instance that holds
        # the control connection, with its UDP port.
        advertised = {(adv, port): name for name, _, port, adv in INSTANCES}
        assert (reply.host, reply.port) in advertised, reply
        holder = instances[advertised[(reply.host, reply.port)]]

        client = udp_from("127.0.0.5")
        with client:
            client.sendto(socks.udp_header("127.0.0.1", target.port) + b"through", (reply.host, reply.port))
            data, _ = client.recvfrom(65535)
            assert socks.parse_udp_datagram(data) == (0, "127.0.0.1", target.port, b"through")

        # Another address of the client's host is not the associated client.
        other = udp_from("127.0.0.6")
        with other:
            other.sendto(socks.udp_header("127.0.0.1", target.port) + b"stray", (reply.host, reply.port))
            other_port = other.getsockname()[1]
            holder.wait_log_text(f"This udp address 127.0.0.6:{other_port} is not associated with tcp")
        assert [p for p, _ in target.received()] == [b"through"]
    finally:
        control.close()


def wait_listening(proc, port, timeout=IO_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.proc.poll() is not None:
            raise AssertionError(f"server exited with {proc.proc.returncode}: {proc.log()}")
        if listening_sockets(proc.pid(), proc.port) > 0:
            return
        time.sleep(0.02)
    raise AssertionError(f"server never listened: {proc.log()}")


class ConnectLoop:
    """New CONNECTs to echo_addr through 127.0.0.1:port, one after another,
    on a thread of its own, until stopped (at most `limit`); counts the ones
    that failed."""

    def __init__(self, port, echo_addr, limit=5000):
        self.ok = 0
        self.failures = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(port, echo_addr, limit), daemon=True)
        self._thread.start()

    def _run(self, port, echo_addr, limit):
        for i in range(limit):
            if self._stop.is_set():
                return
            try:
                s, reply = socks.open_tunnel(("127.0.0.1", port), *echo_addr)
                with s:
                    assert reply.rep == socks.REP_SUCCESS, reply
                    s.sendall(b"ping")
                    assert socks.recv_exact(s, 4) == b"ping"
                self.ok += 1
            except Exception as e:  # every failure counts, whatever its kind
                self.failures.append(repr(e))

    def wait_ok(self, n, timeout=IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        start = self.ok
        while self.ok - start < n and time.monotonic() < deadline and self._thread.is_alive():
            time.sleep(0.01)
        return self.ok - start >= n

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=IO_TIMEOUT + 5)
        assert not self._thread.is_alive(), "the connection loop did not stop"


class EchoTransfer:
    """Sends `total` bytes in paced chunks through an open tunnel to an echo
    target on a thread of its own, reading the echo back; `done` tells
    whether every byte came back unchanged."""

    def __init__(self, tunnel, total=16 * 1024 * 1024, chunk=64 * 1024):
        self.tunnel = tunnel
        self.sent = 0
        self.echoed = bytearray()
        self.error = None
        self.payload = os.urandom(total)
        self._chunk = chunk
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._writer = threading.Thread(target=self._write, daemon=True)
        self._reader.start()
        self._writer.start()

    def _write(self):
        try:
            for i in range(0, len(self.payload), self._chunk):
                self.tunnel.sendall(self.payload[i:i + self._chunk])
                self.sent = i + self._chunk
                time.sleep(0.002)  # long enough to span the restart
            self.tunnel.shutdown(socket.SHUT_WR)
        except OSError as e:
            self.error = repr(e)

    def _read(self):
        try:
            while True:
                data = self.tunnel.recv(65536)
                if not data:
                    return
                self.echoed += data
        except OSError as e:
            self.error = repr(e)

    def wait_sent(self, n, timeout=IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        while self.sent < n and time.monotonic() < deadline and self.error is None:
            time.sleep(0.01)
        return self.sent >= n

    def finish(self, timeout=60):
        self._writer.join(timeout)
        self._reader.join(timeout)
        assert not self._writer.is_alive() and not self._reader.is_alive(), "the transfer did not end"
        assert self.error is None, self.error
        return bytes(self.echoed) == self.payload


def test_rolling_restart_with_reuse_port_loses_no_connection(netns, processes, echo_server):
    # A listener closing while connections wait in its queue hands them to
    # the other listeners of the port instead of resetting them.
    set_sysctl("net.ipv4.tcp_migrate_req", 1)
    port = 10900
    first = start_instance(processes, port, ["--reuse-port"])
    # A long transfer held by the first process, started while it is alone.
    tunnel, reply = socks.open_tunnel(("127.0.0.1", port), *echo_server.addr)
    tunnel.settimeout(60)
    assert reply.rep == socks.REP_SUCCESS, reply
    transfer = EchoTransfer(tunnel)
    loop = ConnectLoop(port, echo_server.addr)
    try:
        assert loop.wait_ok(20), loop.failures
        second = ServerProcess(server_command(port, ["--reuse-port"]), port)
        processes.append(second)
        wait_listening(second, port)
        assert loop.wait_ok(50), loop.failures
        assert first.proc.poll() is None
        # Both processes listen on the port at once.
        assert listening_sockets(first.pid(), port) > 0
        # The first is stopped in the middle of the transfer: it stops
        # accepting, the second takes every new connection, and the transfer
        # goes on to its end before the first exits.
        assert transfer.wait_sent(1024 * 1024), transfer.error
        first.proc.send_signal(signal.SIGTERM)
        assert loop.wait_ok(100), loop.failures
        assert transfer.finish(), "the transfer through the stopping process was not echoed whole"
        tunnel.close()
        assert first.proc.wait(timeout=IO_TIMEOUT) == 0, first.log()
        assert loop.wait_ok(50), loop.failures
    finally:
        loop.stop()
        tunnel.close()
    assert not loop.failures, loop.failures
    assert second.proc.poll() is None
