"""The server under bad input and out of descriptors: it keeps serving, and
what abandoned sessions held is given back."""
import os
import shutil
import socket
import struct
import sys
import time

import pytest

import socks
from conftest import IO_TIMEOUT, ServerProcess, free_port, server_command

H = bytes.fromhex

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux") or bool(os.environ.get("SOCKS5_SERVER_CMD")),
                                reason="reads /proc of a native server process")


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def tcp_connection_fds(pid):
    """How many of the process's descriptors are TCP connections (sockets
    in /proc/net/tcp{,6} that are not listening)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    connected = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for row in f:
                cols = row.split()
                if cols[3] != "0A":  # 0A: LISTEN
                    connected.add(cols[9])
    return len(inodes & connected)


def wait_until(predicate, timeout=IO_TIMEOUT):
    """Polls predicate until it holds or the time is up; gives its last value."""
    deadline = time.monotonic() + timeout
    value = predicate()
    while not value and time.monotonic() < deadline:
        time.sleep(0.05)
        value = predicate()
    return value


def good_connect(port, echo_server):
    s, reply = socks.open_tunnel(("127.0.0.1", port), *echo_server.addr)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        s.sendall(b"still serving")
        assert socks.recv_exact(s, 13) == b"still serving"


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


@linux_only
def test_out_of_descriptors_is_survived(echo_server):
    if not shutil.which("prlimit"):
        pytest.skip("prlimit is not installed")
    port = free_port()
    # The program raises its soft limit to the hard one, so lower the hard one.
    srv = ServerProcess(["prlimit", "--nofile=64:64", "--", *server_command(port)], port)
    clients = []
    try:
        srv.wait_ready()
        since = srv.settle()
        for _ in range(80):
            clients.append(socks.connect(("127.0.0.1", port)))
        srv.wait_new_log_text("Too many open files", since)
        assert srv.proc.poll() is None
        for c in clients:
            c.close()
        clients.clear()
        good_connect(port, echo_server)
        assert srv.proc.poll() is None
    finally:
        for c in clients:
            c.close()
        srv.stop()
    assert not srv.sanitizer_reports(), srv.sanitizer_reports()


@linux_only
def test_abandoned_and_malformed_sessions_give_back_their_descriptors(server, echo_server, target_server):
    pid = server.pid()
    server.settle()
    good_connect(server.port, echo_server)
    # Closes happen on the server's own schedule: wait until it holds no
    # connection, and take what it holds then as its resting count.
    assert wait_until(lambda: tcp_connection_fds(pid) == 0)
    baseline = fd_count(pid)
    proxy = ("127.0.0.1", server.port)
    greeting = socks.greeting_bytes()
    unused = socket.socket()
    unused.bind(("127.0.0.1", 0))   # bound, not listening: connections are refused
    refused_port = unused.getsockname()[1]
    connect_req = socks.request_bytes(socks.CMD_CONNECT, *echo_server.addr)
    # What each abandoned session sends before it goes, closing or resetting.
    stages = [
        b"",
        H("05"),
        greeting,
        greeting + connect_req[:3],
        greeting + connect_req[:7],
        greeting + connect_req,                 # then goes mid-relay
        greeting + connect_req + b"data",
        H("0401"),
        greeting + H("050100027f0000010050"),   # bad address type
        greeting + socks.request_bytes(socks.CMD_BIND, "127.0.0.1", 80),
        greeting + socks.request_bytes(socks.CMD_CONNECT, "127.0.0.1", refused_port),
        greeting + socks.request_bytes(socks.CMD_CONNECT, "no-such-host.invalid", 80),
        os.urandom(4096),
        b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
    ]
    for data in stages:
        for how in ("close", "reset", "half-close"):
            s = socks.connect(proxy)
            try:
                if data:
                    s.sendall(data)
                if how == "reset":
                    reset(s)
                elif how == "half-close":
                    s.shutdown(socket.SHUT_WR)
                    socks.recv_all(s)
            except OSError:
                pass  # the server may have reset it already: bad input ends there
            finally:
                s.close()
    # Silent clients, held until the server has accepted them all.
    silent = [socks.connect(proxy) for _ in range(20)]
    assert wait_until(lambda: tcp_connection_fds(pid) >= 20)
    for s in silent:
        s.close()
    # A relay whose target never speaks, abandoned by its client.
    quiet_target = target_server(lambda conn: conn.recv(1))
    s, reply = socks.open_tunnel(proxy, *quiet_target.addr)
    assert reply.rep == socks.REP_SUCCESS
    reset(s)

    unused.close()
    good_connect(server.port, echo_server)
    assert server.proc.poll() is None
    assert wait_until(lambda: tcp_connection_fds(pid) == 0), tcp_connection_fds(pid)
    assert fd_count(pid) == baseline, os.listdir(f"/proc/{pid}/fd")
