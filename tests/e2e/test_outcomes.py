"""How each session ended, as the access line and the metrics tell it, and
the failure lines written without an access log."""
import re
import socket
import time

import pytest

import socks
from conftest import IO_TIMEOUT, free_port
from test_metrics import wait_samples
from test_options import users_file  # noqa: F401 (a fixture)


def silent_until_closed(sock):
    """True once the server closes `sock`, which sends nothing."""
    sock.settimeout(IO_TIMEOUT)
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, socket.timeout):
        return False


def ok(proxy, target, auth):
    s, reply = socks.open_tunnel(proxy, *target, auth=auth)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        s.sendall(b"ping")
        assert socks.recv_exact(s, 4) == b"ping"
        s.shutdown(socket.SHUT_WR)
        assert socks.recv_all(s) == b""


def idle(proxy, target, auth):
    s, reply = socks.open_tunnel(proxy, *target, auth=auth)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        assert silent_until_closed(s)


def silent(proxy, target, auth):
    with socks.connect(proxy) as s:
        assert silent_until_closed(s)


def wrong_password(proxy, target, auth):
    with socks.connect(proxy) as s:
        assert socks.greet(s, (socks.METHOD_USERPASS,)) == socks.METHOD_USERPASS
        assert socks.userpass(s, "mallory", "guess") != 0


def no_method(proxy, target, auth):
    with socks.connect(proxy) as s:
        assert socks.greet(s, (socks.METHOD_NONE,)) == socks.METHOD_NO_ACCEPTABLE


def connect_to(host, port=None):
    def run(proxy, target, auth):
        s, reply = socks.open_tunnel(proxy, host, port or target[1], auth=auth)
        s.close()
        assert reply.rep != socks.REP_SUCCESS
    return run


def refused_port(proxy, target, auth):
    connect_to("127.0.0.1", free_port())(proxy, target, auth)


# How a session ends -> its access result (the metrics' outcome label too),
# and the dial failure reason it also counts, if any.
@pytest.mark.parametrize("action, result, reason", [
    (ok, "ok", None),
    (idle, "idle_timeout", None),
    (silent, "handshake_timeout", None),
    (wrong_password, "auth_failed", None),
    (no_method, "no_method", None),
    (connect_to("127.0.0.2"), "denied", None),             # --deny-target
    (refused_port, "dial_refused", "refused"),
    (connect_to(b"bad\x01name"), "lookup_failed", "lookup_failed"),
], ids=["ok", "idle timeout", "handshake timeout", "auth failed", "no method", "target denied", "dial refused",
        "lookup failed"])
def test_each_ending_has_its_result_in_the_access_line_and_the_metrics(start_server, users_file, echo_server,
                                                                        action, result, reason):
    metrics = free_port()
    server = start_server(["--metrics", str(metrics), "--access-log", "--users", users_file("alice:s3cret\n"),
                           "--idle-timeout", "1", "--handshake-timeout", "2", "--deny-target", "127.0.0.2"])
    since = server.settle()
    action(("127.0.0.1", server.port), echo_server.addr, ("alice", "s3cret"))
    line = server.wait_new_log_text("access client=", since)
    assert f" result={result} " in line, line
    assert line.count("\n") == 0
    # The session's one line: no bare failure line beside it.
    assert [l for l in server.log()[since:] if "client=" in l] == [line], server.log()[since:]
    if result == "auth_failed":
        assert 'user="mallory"' in line, line
    want = {f'socks5_connections_closed_total{{outcome="{result}"}}': 1}
    if reason:
        want[f'socks5_dial_failures_total{{reason="{reason}"}}'] = 1
    got = wait_samples(metrics, want)
    for key, value in want.items():
        assert got[key] == value, (key, got)
    # Each session is counted under one outcome only (the start-up probe is
    # the other one, a protocol error).
    closed = {k: v for k, v in got.items() if k.startswith("socks5_connections_closed_total") and v}
    assert sum(closed.values()) == 2, closed
    if reason == "lookup_failed":
        assert got["socks5_lookup_failures_total"] == 1
        assert got["socks5_lookups_total"] == 1


def test_without_access_log_a_flood_of_failures_is_limited_by_kind(start_server, users_file):
    # The brake on guessing is off: every try is checked and fails alike.
    server = start_server(["--users", users_file("alice:s3cret\n"), "--auth-fail-limit", "0"])
    since = server.settle()
    proxy = ("127.0.0.1", server.port)
    tries = 30
    for _ in range(tries):
        with socks.connect(proxy) as s:
            assert socks.greet(s, (socks.METHOD_USERPASS,)) == socks.METHOD_USERPASS
            assert socks.userpass(s, "mallory", "guess") != 0
    first = server.wait_new_log_text("result=auth_failed", since)
    assert re.search(r'session client=127\.0\.0\.1:\d+ user="mallory" result=auth_failed: Invalid Username', first), first
    # The count of the others is told by a later session once the interval
    # has passed (polled, bounded).
    deadline = time.monotonic() + IO_TIMEOUT
    counted = []
    while not counted and time.monotonic() < deadline:
        with socks.connect(proxy):
            pass
        counted = [l for l in server.log()[since:] if "more like it)" in l and "auth_failed" in l]
        if not counted:
            time.sleep(0.1)
    assert counted, server.log()[since:]
    lines = [l for l in server.log()[since:] if "auth_failed" in l]
    assert len(lines) < tries, lines
    told = sum(int(m.group(1)) + 1 for l in lines if (m := re.search(r"\(and (\d+) more like it\)", l))) + \
        len([l for l in lines if "more like it" not in l])
    assert told == tries, lines
    # No anonymous line beside them.
    assert not [l for l in server.log()[since:] if "Invalid Username or Password" in l and "client=" not in l]
