"""The UDP relay's NAT behaviours (--udp-nat) against a real STUN server,
and the outbound port range (--udp-port-range)."""
import contextlib
import shutil
import socket
import time

import pytest

from conftest import UNDER_WINE, free_port
from stun import CHANGE_IP, CHANGE_PORT, StunClient, StunServer, parse_socks_datagram
from test_metrics import wait_samples
from test_udp import (LOOPBACK_V4, Association, _fd_count, _round_trip, _settled_fd_count, assert_nothing_waiting,
                      datagram, udp_socket)

linux_tools = pytest.mark.skipif(UNDER_WINE, reason="stun-server and /proc are not in the Wine run")


@pytest.fixture
def stun():
    if not shutil.which("stund"):
        pytest.skip("stun-server (stund) is not installed: scripts/deps.sh test installs it")
    try:
        server = StunServer()
    except (RuntimeError, OSError) as e:
        pytest.skip(f"stund cannot serve on 127.0.0.1 and 127.0.0.2: {e}")
    yield server
    server.close()


@contextlib.contextmanager
def stun_client(server):
    """A client socket with its own association, speaking STUN through it."""
    with udp_socket() as sock, Association(LOOPBACK_V4, server.port, named=(LOOPBACK_V4, sock.getsockname()[1])) as a:
        yield StunClient(sock, a.relay)


# The behaviour discovery table: whether both of the STUN server's addresses
# see one mapped address, and whether an answer sent from the other port of
# the address the client sent to, or from the other address, reaches it.
@linux_tools
@pytest.mark.parametrize("mode, same_mapping, other_port_reaches, other_address_reaches", [
    ("symmetric", False, False, False),
    ("port-restricted", True, False, False),
    ("restricted", True, True, False),
    ("full-cone", True, True, True),
])
def test_nat_behaviour(start_server, stun, mode, same_mapping, other_port_reaches, other_address_reaches):
    server = start_server(["--udp-nat", mode])
    with stun_client(server) as client:
        first = client.mapped(stun.address)
        # Asked before the client sends to the other address, which would
        # open the filter to it.
        assert client.reaches(stun.address, CHANGE_PORT) == other_port_reaches
        assert client.reaches(stun.address, CHANGE_IP | CHANGE_PORT) == other_address_reaches
        second = client.mapped(stun.other_address)
        assert (first == second) == same_mapping, (first, second)


@linux_tools
def test_default_mode_is_symmetric(start_server, stun):
    server = start_server()
    with stun_client(server) as client:
        assert client.mapped(stun.address) != client.mapped(stun.other_address)


@linux_tools
def test_quiet_mapping_keeps_its_port_while_the_association_lives(start_server, stun):
    server = start_server(["--udp-nat", "full-cone", "--udp-timeout", "1"])
    with stun_client(server) as client:
        first = client.mapped(stun.address)
        # Several idle sweeps pass: an exchange this quiet would have ended.
        time.sleep(2.5)
        assert client.mapped(stun.address) == first


# Hairpinning: a client sending to another client's mapped address reaches
# it as an outside sender would, through that mapping's filter.
@linux_tools
@pytest.mark.parametrize("mode, reaches_before_reply", [
    ("full-cone", True),
    ("port-restricted", False),
])
def test_hairpinning(start_server, stun, mode, reaches_before_reply):
    server = start_server(["--udp-nat", mode])
    with stun_client(server) as a, stun_client(server) as b:
        a_mapped, b_mapped = a.mapped(stun.address), b.mapped(stun.address)
        a.sock.sendto(datagram(*b_mapped, b"first"), a.relay)
        a.mapped(stun.address)  # a's datagram has left the proxy
        # b's next datagram is a's, if the filter let it through, else the
        # STUN answer.
        b.send(stun.address)
        sender, payload = parse_socks_datagram(b.sock.recv(65535))
        assert (payload == b"first") == reaches_before_reply, (sender, payload)
        if reaches_before_reply:
            assert sender == a_mapped
            return
        # Once b has sent to a's mapped address, a gets through.
        b.sock.sendto(datagram(*a_mapped, b"hello a"), b.relay)
        sender, payload = parse_socks_datagram(a.sock.recv(65535))
        assert (sender, payload) == (b_mapped, b"hello a")
        a.sock.sendto(datagram(*b_mapped, b"second"), a.relay)
        while True:
            sender, payload = parse_socks_datagram(b.sock.recv(65535))
            if payload == b"second":
                break
        assert sender == a_mapped


@linux_tools
@pytest.mark.parametrize("mode", ["port-restricted", "full-cone"])
def test_one_socket_for_thousands_of_destinations(start_server, udp_target, mode):
    server = start_server(["--udp-nat", mode])
    echo = udp_target()
    # One silent socket receives for every loopback address.
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("0.0.0.0", 0))
    with sink, udp_socket() as c, Association(LOOPBACK_V4, server.port, named=(LOOPBACK_V4, c.getsockname()[1])) as a:
        _round_trip(c, a.relay, echo.port, b"warm-up")
        before = _settled_fd_count(server.pid())
        for i in range(2000):
            c.sendto(datagram(f"127.9.{i // 250}.{1 + i % 250}", sink.getsockname()[1], b"x"), a.relay)
            if i % 100 == 99:
                _round_trip(c, a.relay, echo.port, b"after %d" % i)
        assert _fd_count(server.pid()) == before


def _free_range(size):
    """The first port of `size` consecutive ports free for UDP on 0.0.0.0."""
    for _ in range(50):
        low = free_port()
        socks_ = []
        try:
            for p in range(low, low + size):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks_.append(s)
                s.bind(("0.0.0.0", p))
            return low
        except OSError:
            continue
        finally:
            for s in socks_:
                s.close()
    raise RuntimeError("no free port range")


# The outbound sockets take their ports from the range; once it is used up
# a new socket (an exchange, or a mapping) is refused with a line and a
# count, and nothing leaves from a port outside it.
@linux_tools
@pytest.mark.parametrize("mode", ["symmetric", "full-cone"])
def test_port_range(start_server, stun, mode):
    low = _free_range(2)
    metrics = free_port()
    server = start_server(["--udp-nat", mode, "--udp-port-range", f"{low}-{low + 1}", "--metrics", str(metrics)])
    with contextlib.ExitStack() as stack:
        if mode == "symmetric":
            # One client: a socket per destination.
            client = stack.enter_context(stun_client(server))
            clients = [client, client, client]
            servers = [stun.address, (stun.primary, stun.other_port), (stun.alternate, stun.port)]
        else:
            # One socket per client.
            clients = [stack.enter_context(stun_client(server)) for _ in range(3)]
            servers = [stun.address] * 3
        ports = {clients[i].mapped(servers[i])[1] for i in range(2)}
        assert ports == {low, low + 1}
        clients[2].send(servers[2])
        assert server.wait_log_text(f"outbound udp port range {low}-{low + 1} used up")
        got = wait_samples(metrics, {'socks5_udp_datagrams_dropped_total{reason="no_port"}': 1})
        assert got['socks5_udp_datagrams_dropped_total{reason="no_port"}'] == 1
        # The sockets in the range still serve.
        assert clients[0].mapped(servers[0])[1] in ports


@linux_tools
def test_mapping_metrics(start_server, stun):
    metrics = free_port()
    server = start_server(["--udp-nat", "port-restricted", "--metrics", str(metrics)])
    with stun_client(server) as client:
        client.mapped(stun.address)
        client.mapped(stun.other_address)
        assert not client.reaches(stun.address, CHANGE_PORT)
        got = wait_samples(metrics, {"socks5_udp_mappings_active": 1, "socks5_udp_senders_remembered": 2,
                                     'socks5_udp_datagrams_dropped_total{reason="filtered"}': 1})
        assert got["socks5_udp_mappings_active"] == 1
        assert got["socks5_udp_senders_remembered"] == 2
        assert got['socks5_udp_datagrams_dropped_total{reason="filtered"}'] == 1
    got = wait_samples(metrics, {"socks5_udp_mappings_active": 0, "socks5_udp_senders_remembered": 0})
    assert got["socks5_udp_mappings_active"] == 0
    assert got["socks5_udp_senders_remembered"] == 0


# A datagram aimed at the relay's own UDP port would come back in as a new
# datagram and be relayed again, once per header nested in it: it is
# dropped at once, counted as a loop, in every mode.
@pytest.mark.parametrize("mode", ["symmetric", "port-restricted", "restricted", "full-cone"])
def test_datagram_to_the_relay_itself_is_dropped(start_server, mode):
    metrics = free_port()
    server = start_server(["--udp-nat", mode, "--metrics", str(metrics)])
    with udp_socket() as sock, Association(LOOPBACK_V4, server.port) as a:
        relay_host, relay_port = a.relay
        inner = b"looped"
        for _ in range(2):
            inner = datagram(relay_host, relay_port, inner)
        sock.sendto(datagram(relay_host, relay_port, inner), a.relay)
        key = 'socks5_udp_datagrams_dropped_total{reason="loop"}'
        got = wait_samples(metrics, {key: 1})
        assert got[key] == 1
        # Nothing was relayed: no datagram went out, none came back.
        assert got.get('socks5_udp_datagrams_total{direction="client_to_target"}', 0) == 0, got
        assert_nothing_waiting(sock)
