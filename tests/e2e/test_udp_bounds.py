"""What one UDP client can make the real program hold, and datagrams at the
size limits: the cap on exchanges per association, the largest IPv6
datagram relayed whole, and an answer too big for its client dropped
without ending its exchange."""
import os
import socket
import time

import pytest

import socks
from conftest import UNDER_WINE, free_port
from test_metrics import wait_samples
from test_udp import (LOOPBACK_V4, Association, _fd_count, _round_trip, _settled_fd_count, _wait_fds, datagram,
                      udp_socket)

MAX_EXCHANGES = 1024  # the program's default


# Under Wine a Windows program's sockets are kept by wineserver; the
# descriptors in the process are a cache of them, not a count.
@pytest.mark.skipif(UNDER_WINE, reason="the process's descriptors do not count a Wine program's sockets")
def test_one_association_holds_at_most_the_cap_of_outbound_sockets(server, udp_target):
    pid = server.pid()
    echo = udp_target()
    # One silent socket receives for every loopback address: each of the
    # destinations 127.0.x.y is a pair of its own.
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("0.0.0.0", 0))
    port = sink.getsockname()[1]
    destinations = [f"127.0.{1 + i // 250}.{1 + i % 250}" for i in range(MAX_EXCHANGES + 100)]
    try:
        with udp_socket() as c, Association(LOOPBACK_V4, server.port) as a:
            _round_trip(c, a.relay, echo.port, b"warm-up")
            base = _settled_fd_count(pid)
            # Small bursts, each answered before the next, so that no
            # socket buffer overflows on the way in.
            for i, host in enumerate(destinations):
                c.sendto(datagram(host, port, b"x"), a.relay)
                if i % 20 == 19:
                    _round_trip(c, a.relay, echo.port, b"after %d" % i)
            # The client is still relayed, and the latest destinations have
            # their exchanges.
            _round_trip(c, a.relay, echo.port, b"done")
            held = _settled_fd_count(pid) - base
            assert held <= MAX_EXCHANGES, f"{held} outbound sockets for one association"
            assert held >= MAX_EXCHANGES - 1, f"only {held} outbound sockets"
        # They all go with the association.
        assert _wait_fds(pid, lambda n: n < base) < base
    finally:
        sink.close()


def test_largest_ipv6_datagram_is_relayed_whole_both_ways(server, udp_target):
    # 65,527 bytes is the largest UDP payload over IPv6: the SOCKS header for
    # an IPv6 destination takes 22 of them.
    target = udp_target("::1")
    payload = bytes(range(256)) * 255 + bytes(65505 - 255 * 256)
    request = datagram("::1", target.port, payload)
    assert len(request) == 65527
    with Association("::1", server.port) as a, udp_socket("::1") as c:
        c.sendto(request, ("::1", server.port))
        got = target.wait_received(1)
        assert len(got[0][0]) == len(payload)
        assert got[0][0] == payload
        assert c.recv(65535) == request


def test_answer_too_big_for_the_client_is_dropped_and_later_answers_arrive(server):
    with Association(LOOPBACK_V4, server.port) as a, udp_socket() as c, udp_socket() as target:
        port = target.getsockname()[1]
        c.sendto(datagram(LOOPBACK_V4, port, b"go"), a.relay)
        _, outbound = target.recvfrom(65535)
        # With its 10-byte header the first answer is one byte over the
        # largest IPv4 datagram.
        target.sendto(b"x" * 65498, outbound)
        target.sendto(b"small", outbound)
        assert c.recv(65535) == socks.udp_header(LOOPBACK_V4, port) + b"small"
        line = server.wait_log_text("does not fit in one datagram")
        assert "65498 bytes" in line
        # The same exchange carries on.
        c.sendto(datagram(LOOPBACK_V4, port, b"more"), a.relay)
        assert target.recvfrom(65535) == (b"more", outbound)
    assert len(server.wait_log_count("does not fit", 1, timeout=0)) == 1


def test_a_flood_of_datagrams_it_drops_is_a_few_log_lines(start_server, udp_target):
    """Anyone who reaches the UDP port can send datagrams the server drops.
    From twenty senders, none associated: a line now and then with a count,
    not a line per datagram, and associated clients are still served."""
    metrics = free_port()
    srv = start_server(["--metrics", str(metrics)])
    since = srv.settle()
    dropped = 'socks5_udp_datagrams_dropped_total{reason="not_associated"}'
    senders = [udp_socket() for _ in range(20)]
    started = time.monotonic()
    try:
        sent = 0
        for _ in range(20):
            # Small bursts, each counted before the next, so that no socket
            # buffer overflows on the way in.
            for s in senders:
                for _ in range(5):
                    s.sendto(datagram(LOOPBACK_V4, 9, b"x"), (LOOPBACK_V4, srv.port))
            sent += 5 * len(senders)
            assert wait_samples(metrics, {dropped: sent}).get(dropped) == sent
    finally:
        for s in senders:
            s.close()
    seconds = time.monotonic() - started
    lines = [line for line in srv.log()[since:] if "is not associated with tcp" in line]
    # Each UDP socket's loop writes at most a line a second, plus the first.
    assert len(lines) <= (os.cpu_count() or 1) * (seconds + 2), f"{len(lines)} lines for {sent} datagrams"
    # What the last second of the flood still owed is told after it.
    srv.wait_log_text("more like it)")
    echo = udp_target()
    with udp_socket() as c, Association(LOOPBACK_V4, srv.port) as a:
        _round_trip(c, a.relay, echo.port, b"after the flood")
