"""The command line: PROGRAM PORT [ANY], its error lines, exit statuses, and
where the server listens."""
import os
import re
import shlex
import socket
import subprocess
import sys

import pytest

import socks
from conftest import free_port, listening_sockets

LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S.*$")


def program():
    cmd = os.environ.get("SOCKS5_SERVER_CMD")
    if cmd:
        return shlex.split(cmd)
    return [os.environ.get("SOCKS5_SERVER", "socks5-server")]


def run(args, timeout=30):
    return subprocess.run(program() + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)


def log_lines(stderr):
    return [l for l in stderr.decode("utf-8", "replace").replace("\r", "").split("\n") if l]


@pytest.mark.parametrize("args, line", [
    ([], "start socks5 server error must provide listen port !"),
    (["1080", "x", "y"], "start socks5 server error !"),
    (["1080", "x", "y", "z"], "start socks5 server error !"),
])
def test_command_line_error(args, line):
    r = run(args)
    assert r.stdout.decode().replace("\r", "") == line + "\n"
    assert r.stderr == b""
    assert r.returncode == 2


@pytest.mark.parametrize("port_word, text", [
    ("abc", "abc"),
    ("70000", "70000"),
    ("1:2", "colons"),
])
def test_port_word_refused(port_word, text):
    r = run([port_word])
    assert r.stdout == b""
    lines = log_lines(r.stderr)
    assert len(lines) == 1, lines
    assert LOG_LINE.match(lines[0]), lines[0]
    assert text in lines[0]
    assert r.returncode == 1


def test_tcp_port_in_use():
    port = free_port()
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("0.0.0.0", port))
        taken.listen(1)
        r = run([str(port)])
    lines = log_lines(r.stderr)
    assert len(lines) == 1, lines
    assert LOG_LINE.match(lines[0]) and "listen tcp" in lines[0], lines[0]
    assert r.stdout == b""
    assert r.returncode == 1


def test_udp_port_in_use_closes_the_tcp_listener():
    port = free_port()
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as taken:
        taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        taken.bind(("::", port))
        r = run([str(port)])
        lines = log_lines(r.stderr)
        assert len(lines) == 1, lines
        assert LOG_LINE.match(lines[0]) and "listen udp" in lines[0], lines[0]
        assert r.stdout == b""
        assert r.returncode == 1
        # The TCP port it had opened is free again.
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as again:
            again.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            again.bind(("::", port))


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
@pytest.mark.parametrize("extra", [(), ("ignored-word",)])
def test_listens_on_ipv4_and_ipv6(start_server, echo_server, host, extra):
    srv = start_server(extra)
    s, reply = socks.open_tunnel((host, srv.port), *echo_server.addr)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        s.sendall(b"ping")
        assert socks.recv_exact(s, 4) == b"ping"
    # The UDP socket is open on the same port, on both families.
    for family, addr in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        with socket.socket(family, socket.SOCK_DGRAM) as u:
            if family == socket.AF_INET6:
                u.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            with pytest.raises(OSError):
                u.bind((addr, srv.port))
    assert srv.proc.poll() is None


def test_second_server_on_the_same_port_is_refused(server, echo_server):
    # The server's own listeners share their port with each other; another
    # process must still find the port taken, and the first keeps serving.
    r = run([str(server.port)])
    lines = log_lines(r.stderr)
    assert len(lines) == 1, lines
    assert LOG_LINE.match(lines[0]) and "listen tcp" in lines[0], lines[0]
    assert r.returncode == 1
    s, reply = socks.open_tunnel(("127.0.0.1", server.port), *echo_server.addr)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        s.sendall(b"still")
        assert socks.recv_exact(s, 5) == b"still"


@pytest.mark.skipif(not sys.platform.startswith("linux") or bool(os.environ.get("SOCKS5_SERVER_CMD")),
                    reason="reads /proc of a native server process")
def test_one_listener_per_io_thread(server, echo_server):
    # Every I/O thread accepts on a listener of its own; the kernel spreads
    # the connections over them, and each is served wherever it lands.
    assert listening_sockets(server.pid(), server.port) == os.cpu_count()
    for _ in range(4 * os.cpu_count()):
        s, reply = socks.open_tunnel(("127.0.0.1", server.port), *echo_server.addr)
        with s:
            assert reply.rep == socks.REP_SUCCESS
            s.sendall(b"ping")
            assert socks.recv_exact(s, 4) == b"ping"
