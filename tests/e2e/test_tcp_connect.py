"""CONNECT: the reply, the failure replies, and the relay in both directions
with its ends (half-close, reset, idle timeout)."""
import hashlib
import os
import queue
import socket
import struct
import threading
import time

import pytest

import socks
from conftest import IO_TIMEOUT, Flood

H = bytes.fromhex
PAYLOAD = os.urandom(4 * 1024 * 1024)


def peer_host(peer):
    return peer[0].removeprefix("::ffff:")


@pytest.mark.parametrize("proxy_host", ["127.0.0.1", "::1"])
@pytest.mark.parametrize("target_bind, target_name, atyp", [
    ("127.0.0.1", "127.0.0.1", socks.ATYP_IPV4),
    ("::1", "::1", socks.ATYP_IPV6),
    ("127.0.0.1", "localhost", socks.ATYP_IPV4),
])
def test_connect_reply_names_the_outbound_local_address(server, target_server, proxy_host, target_bind,
                                                       target_name, atyp):
    target = target_server(host=target_bind)
    s, reply = socks.open_tunnel((proxy_host, server.port), target_name, target.port)
    with s:
        assert reply.rep == socks.REP_SUCCESS, reply
        assert reply.atyp == atyp, reply
        assert len(reply.raw) == (10 if atyp == socks.ATYP_IPV4 else 22)
        (peer,) = target.wait_peers(1)
        assert (reply.host, reply.port) == (peer_host(peer), peer[1])
        s.sendall(b"hello through the proxy")
        assert socks.recv_exact(s, 23) == b"hello through the proxy"


@pytest.fixture
def closed_port():
    """A loopback port with nothing listening: the socket is bound (so the
    port stays unused) but not listening, so connections are refused."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        yield s.getsockname()[1]


@pytest.mark.parametrize("host, reply_hex, log", [
    ("127.0.0.1", "05040001" + "00" * 6, "refused"),
    ("::1", "05040004" + "00" * 18, "refused"),
    ("localhost", "05040001" + "00" * 6, "refused"),   # a name gets the IPv4 form
    ("no-such-host.invalid", "05040001" + "00" * 6, "lookup no-such-host.invalid"),
])
def test_connect_failure(server, closed_port, host, reply_hex, log):
    since = server.settle()
    with socks.connect(("127.0.0.1", server.port)) as s:
        assert socks.greet(s) == socks.METHOD_NONE
        s.sendall(socks.request_bytes(socks.CMD_CONNECT, host, closed_port))
        got = socks.recv_exact(s, len(H(reply_hex)))
        assert got == H(reply_hex)
        assert socks.closed_without_reply(s)
    line = server.wait_new_log_text(log, since)
    assert "dial tcp" in line or "lookup" in line
    assert len(server.log()[since:]) == 1, server.log()


@pytest.mark.parametrize("how", ["behind the request", "pipelined", "dribbled"])
def test_bytes_right_behind_the_request_are_relayed(server, echo_server, how):
    early = b"sent in the same segment as the request"
    with socks.connect(("127.0.0.1", server.port)) as s:
        req = socks.request_bytes(socks.CMD_CONNECT, *echo_server.addr) + early
        if how == "pipelined":
            # Greeting, request and data in one send, before any answer.
            s.sendall(socks.greeting_bytes() + req)
            assert socks.recv_exact(s, 2) == H("0500")
        elif how == "dribbled":
            # One byte per segment: every read of the server may be short.
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for b in socks.greeting_bytes() + req:
                s.sendall(bytes([b]))
            assert socks.recv_exact(s, 2) == H("0500")
        else:
            assert socks.greet(s) == socks.METHOD_NONE
            s.sendall(req)
        assert socks.read_reply(s).rep == socks.REP_SUCCESS
        assert socks.recv_exact(s, len(early)) == early


def answer_after_eof(conn):
    """Reads to the end, then answers with the digest of what came and ends."""
    h = hashlib.sha256()
    while data := conn.recv(65536):
        h.update(data)
    conn.sendall(h.digest() + b"END")


@pytest.mark.parametrize("before_reply", [False, True])
def test_client_half_close_reaches_target_and_answer_comes_back(server, target_server, before_reply):
    target = target_server(answer_after_eof)
    if before_reply:
        # Request, data and end all sent before the server has even dialled.
        s = socks.connect(("127.0.0.1", server.port))
        s.sendall(socks.greeting_bytes() + socks.request_bytes(socks.CMD_CONNECT, *target.addr) + b"question")
        s.shutdown(socket.SHUT_WR)
        assert socks.recv_exact(s, 2) == H("0500")
        reply = socks.read_reply(s)
    else:
        s, reply = socks.open_tunnel(("127.0.0.1", server.port), *target.addr)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        if not before_reply:
            s.sendall(b"question")
            s.shutdown(socket.SHUT_WR)
        # The answer is sent only once the target saw the end, and the client
        # then sees the end too.
        assert socks.recv_all(s) == hashlib.sha256(b"question").digest() + b"END"


def test_target_half_close_reaches_client_which_can_still_send(server, target_server):
    received = queue.Queue()

    def speak_first(conn):
        conn.sendall(b"last words")
        conn.shutdown(socket.SHUT_WR)
        got = b""
        while data := conn.recv(65536):
            got += data
        received.put(got)

    target = target_server(speak_first)
    s, reply = socks.open_tunnel(("127.0.0.1", server.port), *target.addr)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        assert socks.recv_all(s) == b"last words"   # then the end
        s.sendall(b"still heard")
        s.shutdown(socket.SHUT_WR)
        assert received.get(timeout=IO_TIMEOUT) == b"still heard"


def send_then_close(conn):
    conn.sendall(PAYLOAD)


def test_echo_both_ways_loses_nothing(relay_path, server, echo_server):
    s, reply = socks.open_tunnel(("127.0.0.1", server.port), *echo_server.addr)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        errors = []

        def upload():
            try:
                s.sendall(PAYLOAD)
                s.shutdown(socket.SHUT_WR)
            except OSError as e:
                errors.append(e)

        t = threading.Thread(target=upload, daemon=True)
        t.start()
        got = socks.recv_all(s, limit=len(PAYLOAD) + 1)
        t.join(timeout=IO_TIMEOUT)
        assert not errors
        assert len(got) == len(PAYLOAD)
        assert hashlib.sha256(got).digest() == hashlib.sha256(PAYLOAD).digest()


def test_concurrent_relays_keep_their_bytes_apart(relay_path, server, echo_server):
    """Many relays at once, on few server threads, each with its own data."""
    n_clients, size = 40, 256 * 1024
    results = [None] * n_clients

    def client(i):
        try:
            data = os.urandom(size)
            s, reply = socks.open_tunnel(("127.0.0.1", server.port), *echo_server.addr)
            with s:
                assert reply.rep == socks.REP_SUCCESS
                sender = threading.Thread(target=lambda: (s.sendall(data), s.shutdown(socket.SHUT_WR)),
                                          daemon=True)
                sender.start()
                got = socks.recv_all(s, limit=size + 1)
                sender.join(timeout=IO_TIMEOUT)
            results[i] = got == data
        except Exception as e:  # reported below with the client's number
            results[i] = e

    threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(n_clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert results == [True] * n_clients


def test_upload_then_half_close_loses_nothing(relay_path, server, target_server):
    target = target_server(answer_after_eof)
    got = socks.exchange(("127.0.0.1", server.port), target.addr, PAYLOAD)
    assert got == hashlib.sha256(PAYLOAD).digest() + b"END"


@pytest.mark.parametrize("rcvbuf", [None, 4096])
def test_download_from_target_that_closes_at_once_loses_nothing(relay_path, server, target_server, rcvbuf):
    # A small client receive buffer makes the server's writes to the client
    # partial, so it must keep the rest while the target has long finished.
    target = target_server(send_then_close)
    s, reply = socks.open_tunnel(("127.0.0.1", server.port), *target.addr, rcvbuf=rcvbuf)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        got = socks.recv_all(s, limit=len(PAYLOAD) + 1)
        assert len(got) == len(PAYLOAD)
        assert hashlib.sha256(got).digest() == hashlib.sha256(PAYLOAD).digest()


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def sees_end(sock):
    try:
        return sock.recv(65536) == b""
    except ConnectionResetError:
        return True


@pytest.mark.parametrize("who", ["client", "target"])
def test_reset_on_one_side_closes_the_other(server, target_server, who):
    ends = queue.Queue()

    def target_side(conn):
        if who == "target":
            conn.recv(1)
            reset(conn)
            ends.put(None)
        else:
            ends.put(sees_end(conn))

    target = target_server(target_side)
    s, reply = socks.open_tunnel(("127.0.0.1", server.port), *target.addr)
    assert reply.rep == socks.REP_SUCCESS
    target.wait_peers(1)
    if who == "client":
        reset(s)
        assert ends.get(timeout=IO_TIMEOUT) is True
    else:
        with s:
            s.sendall(b"x")
            ends.get(timeout=IO_TIMEOUT)
            assert sees_end(s)


def test_idle_relay_is_closed_after_the_timeout(start_server, target_server):
    srv = start_server(["--tcp-timeout", "1"], test_server=True)
    ends = queue.Queue()

    def echo_then_wait(conn):
        conn.sendall(conn.recv(64))
        ends.put(sees_end(conn))

    target = target_server(echo_then_wait)
    s, reply = socks.open_tunnel(("127.0.0.1", srv.port), *target.addr)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        s.sendall(b"alive")
        assert socks.recv_exact(s, 5) == b"alive"
        # Now nobody sends: the server ends the relay on its own, on both sides.
        assert sees_end(s)
        assert ends.get(timeout=IO_TIMEOUT) is True


def test_bulk_each_way_around_a_target_half_close(relay_path, server, target_server):
    """The target sends a bulk download and ends its side; the client still
    uploads as much, which reaches the target whole."""
    received = queue.Queue()

    def download_then_listen(conn):
        conn.sendall(PAYLOAD)
        conn.shutdown(socket.SHUT_WR)
        h = hashlib.sha256()
        while data := conn.recv(65536):
            h.update(data)
        received.put(h.digest())

    target = target_server(download_then_listen)
    s, reply = socks.open_tunnel(("127.0.0.1", server.port), *target.addr)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        got = socks.recv_all(s, limit=len(PAYLOAD) + 1)   # then the end
        assert hashlib.sha256(got).digest() == hashlib.sha256(PAYLOAD).digest()
        s.sendall(PAYLOAD)
        s.shutdown(socket.SHUT_WR)
        assert received.get(timeout=IO_TIMEOUT) == hashlib.sha256(PAYLOAD).digest()


def test_client_that_stops_reading_holds_back_the_target(relay_path, server, target_server):
    """The server buffers a bounded amount for a client that reads nothing,
    and what the target sent arrives whole once the client reads again."""
    flood = Flood()
    target = target_server(flood)
    s, reply = socks.open_tunnel(("127.0.0.1", server.port), *target.addr, rcvbuf=4096)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        assert flood.held_back.wait(IO_TIMEOUT)
        # Socket buffers on the way hold some megabytes; a server reading on
        # regardless would let the target go on to the limit.
        assert not flood.ended and flood.sent < 64 * 1024 * 1024, flood.sent
        got = 0
        s.settimeout(IO_TIMEOUT)
        while got < flood.sent:
            data = s.recv(1 << 20)
            assert data
            got += len(data)
        assert got == flood.sent
        flood.release.set()


def test_stalled_bulk_relay_is_closed_after_the_idle_timeout(relay_path, start_server, target_server):
    """A target sending into a client that reads nothing moves no bytes: the
    idle timeout ends the relay, on both sides, with bytes still on the way."""
    srv = start_server(["--tcp-timeout", "1"], test_server=True)
    ends = queue.Queue()

    def flood_then_see_end(conn):
        flood = Flood()
        flood.release.set()
        flood(conn)
        conn.settimeout(IO_TIMEOUT)
        ends.put(flood.ended or sees_end(conn))

    target = target_server(flood_then_see_end)
    s, reply = socks.open_tunnel(("127.0.0.1", srv.port), *target.addr, rcvbuf=4096)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        assert ends.get(timeout=2 * IO_TIMEOUT) is True
        # The client gets what was on the way, then the end (a timeout here
        # fails the test).
        s.settimeout(IO_TIMEOUT)
        try:
            socks.recv_all(s, limit=1 << 30)
        except ConnectionResetError:
            pass


def test_bulk_transfer_outlasting_the_idle_timeout_is_not_cut(relay_path, start_server, echo_server):
    """Bytes that keep coming each way keep a relay alive, however long it
    runs."""
    srv = start_server(["--tcp-timeout", "1"], test_server=True)
    s, reply = socks.open_tunnel(("127.0.0.1", srv.port), *echo_server.addr)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        for _ in range(6):
            burst = os.urandom(512 * 1024)
            s.sendall(burst)
            assert socks.recv_exact(s, len(burst)) == burst
            time.sleep(0.3)   # pacing: the transfer outlasts the timeout


def test_access_line_counts_the_bytes_each_way(relay_path, start_server, target_server):
    up, down = PAYLOAD[:3 * 1024 * 1024 + 7], PAYLOAD[:1024 * 1024 + 3]

    def take_then_give(conn):
        got = 0
        while data := conn.recv(65536):
            got += len(data)
        conn.sendall(down)

    srv = start_server(["--access-log"])
    target = target_server(take_then_give)
    assert socks.exchange(("127.0.0.1", srv.port), target.addr, up, limit=len(down) + 1) == down
    line = srv.wait_log(lambda l: "access client=" in l and " result=ok " in l)
    assert f" from-client={len(up)} to-client={len(down)} " in line, line
