"""The server-wide budget of outbound UDP sockets with the real program under
a low descriptor limit: associations that fan out to many destinations share
the budget, and CONNECTs keep their descriptors."""
import contextlib
import shutil
import socket

import pytest

import socks
from conftest import ServerProcess, free_port, server_command
from test_tcp_robustness import linux_only
from test_udp import LOOPBACK_V4, Association, _round_trip, datagram, udp_socket

# Under 256 descriptors the automatic caps are 72 connections and 48 UDP
# sockets (192 usable after the reserve of 64).
FILE_LIMIT = 256
ASSOCIATIONS = 3
DESTINATIONS = 100  # per association: together far beyond what the limit holds
TUNNELS = 60        # CONNECTs open at once, within the connection cap


@linux_only
def test_udp_fan_out_never_makes_a_connect_fail(echo_server, udp_target):
    if not shutil.which("prlimit"):
        pytest.skip("prlimit is not installed")
    port = free_port()
    srv = ServerProcess(["prlimit", f"--nofile={FILE_LIMIT}:{FILE_LIMIT}", "--", *server_command(port)], port)
    relay = (LOOPBACK_V4, port)
    echo = udp_target()
    # One silent socket receives for every loopback address: each 127.0.x.y
    # is a destination of its own.
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("0.0.0.0", 0))
    sink_port = sink.getsockname()[1]
    try:
        srv.wait_ready()
        with contextlib.ExitStack() as stack:
            clients = []
            for _ in range(ASSOCIATIONS):
                c = stack.enter_context(udp_socket())
                stack.enter_context(Association(LOOPBACK_V4, port, named=(LOOPBACK_V4, c.getsockname()[1])))
                _round_trip(c, relay, echo.port, b"warm-up")
                clients.append(c)
            for n, c in enumerate(clients):
                for i in range(DESTINATIONS):
                    host = f"127.{1 + n}.{1 + i // 250}.{1 + i % 250}"
                    c.sendto(datagram(host, sink_port, b"x"), relay)
                    if i % 20 == 19:  # each burst dealt with before the next
                        _round_trip(c, relay, echo.port, b"after %d" % i)
            # Every association is still relayed through the exchange it had.
            for c in clients:
                _round_trip(c, relay, echo.port, b"still here")

            tunnels = []
            try:
                for i in range(TUNNELS):
                    s, reply = socks.open_tunnel(relay, *echo_server.addr)
                    tunnels.append(s)
                    assert reply.rep == socks.REP_SUCCESS, f"CONNECT {i} got reply {reply.rep}"
                for i, s in enumerate(tunnels):
                    s.sendall(b"tunnel %d" % i)
                    want = b"tunnel %d" % i
                    assert socks.recv_exact(s, len(want)) == want
            finally:
                for s in tunnels:
                    s.close()
        # The budget was reached and the fan-out was turned away, counted in
        # the drop lines, without the process ever running out.
        assert srv.wait_log_text("udp socket budget")
        assert srv.proc.poll() is None
        assert not [l for l in srv.log() if "Too many open files" in l]
    finally:
        sink.close()
        srv.stop()
    assert not srv.sanitizer_reports(), srv.sanitizer_reports()
