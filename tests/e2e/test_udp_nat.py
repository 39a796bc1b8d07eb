"""The UDP relay's NAT behaviours (--udp-nat) against a real STUN server,
and the outbound port range (--udp-port-range)."""
import contextlib
import selectors
import shutil
import socket
import time

import pytest

from conftest import IO_TIMEOUT, UNDER_WINE, free_port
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
# count, and nothing leaves from a port outside it. The range's last port is
# held by another program: the server's socket budget (the range's three
# ports) still has room when the two ports it can have are taken, so it is
# the range, not the budget, that refuses the third socket.
@linux_tools
@pytest.mark.parametrize("mode", ["symmetric", "full-cone"])
def test_port_range(start_server, stun, mode):
    low = _free_range(3)
    metrics = free_port()
    server = start_server(["--udp-nat", mode, "--udp-port-range", f"{low}-{low + 2}", "--metrics", str(metrics)])
    with contextlib.ExitStack() as stack:
        taken = stack.enter_context(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        taken.bind(("0.0.0.0", low + 2))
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
        assert server.wait_log_text(f"outbound udp port range {low}-{low + 2} used up")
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


# The outbound port range is shared between client networks (an IPv4 /24 by
# default). 127.0.1.1 is in another /24 than 127.0.0.1, and Linux routes
# all of 127/8 to the loopback interface.
OTHER_NETWORK_V4 = "127.0.1.1"
RANGE_PORTS = 4


def _other_network_client():
    """OTHER_NETWORK_V4, or a skip when this machine cannot bind to it."""
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        try:
            with socket.socket(socket.AF_INET, kind) as s:
                s.bind((OTHER_NETWORK_V4, 0))
        except OSError as e:
            pytest.skip(f"cannot bind a client socket to {OTHER_NETWORK_V4}: {e}")
    return OTHER_NETWORK_V4


def _client(stack, server, host):
    """A UDP socket on `host` with an association of its own, its control
    connection from `host` too; gives (socket, relay address)."""
    sock = stack.enter_context(udp_socket(host))
    a = stack.enter_context(Association(LOOPBACK_V4, server.port, named=(host, sock.getsockname()[1]), source=host))
    return sock, a.relay


def _answered(sock, relay, echo_port, payload, tries=4, wait=1.0):
    """Whether a datagram to the echo destination comes back within `tries`
    sends. A datagram that needs a port while another thread is still
    giving one up is dropped, so it is sent again, as a client would."""
    probe = datagram(LOOPBACK_V4, echo_port, payload)
    sock.settimeout(wait)
    try:
        for _ in range(tries):
            sock.sendto(probe, relay)
            try:
                while sock.recv(65535) != probe:
                    pass
                return True
            except socket.timeout:
                pass
        return False
    finally:
        sock.settimeout(IO_TIMEOUT)


def _inbound_receivers(socks_, ports, timeout=IO_TIMEOUT):
    """Sends a datagram from a fresh sender to each port of the range on
    127.0.0.1; a full-cone mapping relays it to its client. Gives the indexes
    of the sockets in `socks_` that received one, once one came per port."""
    got = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender, selectors.DefaultSelector() as sel:
        sender.bind((LOOPBACK_V4, 0))
        for i, s in enumerate(socks_):
            sel.register(s, selectors.EVENT_READ, i)
        for port in ports:
            sender.sendto(b"inbound %d" % port, (LOOPBACK_V4, port))
        deadline = time.monotonic() + timeout
        while len(got) < len(ports) and time.monotonic() < deadline:
            for key, _ in sel.select(deadline - time.monotonic()):
                payload = parse_socks_datagram(key.fileobj.recv(65535))[1]
                if payload.startswith(b"inbound "):
                    got.append(key.data)
    return got


# Full-cone: one socket per client. One client address holds every port of
# the range through more associations than there are ports; a client of
# another network still gets a port: the network that holds the most gives
# one up. The first client keeps the rest, and both relay on what they hold.
def test_full_cone_range_used_up_by_one_network_still_serves_another(start_server, udp_target):
    other = _other_network_client()
    low = _free_range(RANGE_PORTS)
    ports = list(range(low, low + RANGE_PORTS))
    server = start_server(["--udp-nat", "full-cone", "--udp-port-range", f"{low}-{ports[-1]}"])
    echo = udp_target()
    with contextlib.ExitStack() as stack:
        first = [_client(stack, server, LOOPBACK_V4) for _ in range(RANGE_PORTS + 2)]
        for i, (sock, relay) in enumerate(first[:RANGE_PORTS]):
            assert _answered(sock, relay, echo.port, b"first %d" % i), f"association {i} of the first client"
        # The range is used up; the first client's further associations ask
        # for more (what they get is shared out within its network).
        for i, (sock, relay) in enumerate(first[RANGE_PORTS:], RANGE_PORTS):
            _answered(sock, relay, echo.port, b"first %d" % i)

        newcomer, newcomer_relay = _client(stack, server, other)
        assert _answered(newcomer, newcomer_relay, echo.port, b"newcomer"), \
            "a client of another network got no port of the range"

        # Every port of the range is someone's mapping: the newcomer's one,
        # the first client's the rest.
        receivers = _inbound_receivers([s for s, _ in first] + [newcomer], ports)
        assert receivers.count(len(first)) == 1, receivers
        holders = [i for i in receivers if i < len(first)]
        assert len(set(holders)) == RANGE_PORTS - 1, receivers
        # And each relays outbound on its own port.
        for i in holders:
            assert _answered(*first[i], echo.port, b"again %d" % i)
        assert _answered(newcomer, newcomer_relay, echo.port, b"newcomer again")
        again = {sender[1] for payload, sender in echo.received() if payload.startswith((b"again ", b"newcomer again"))}
        assert again == set(ports)


# Symmetric: one socket per destination. One association that sends to as
# many destinations as the range has ports holds it all; a client of another
# network still gets a port. The first keeps its other exchanges and cannot
# take the newcomer's port back: it now holds more than its network's share.
def test_symmetric_range_used_up_by_one_association_still_serves_another_network(start_server, udp_target):
    other = _other_network_client()
    low = _free_range(RANGE_PORTS)
    server = start_server(["--udp-nat", "symmetric", "--udp-port-range", f"{low}-{low + RANGE_PORTS - 1}"])
    echoes = [udp_target() for _ in range(RANGE_PORTS)]
    with contextlib.ExitStack() as stack:
        sock, relay = _client(stack, server, LOOPBACK_V4)
        for i, echo in enumerate(echoes):
            assert _answered(sock, relay, echo.port, b"first %d" % i), f"destination {i}"

        newcomer, newcomer_relay = _client(stack, server, other)
        assert _answered(newcomer, newcomer_relay, echoes[0].port, b"newcomer"), \
            "a client of another network got no port of the range"

        # One of the first client's exchanges gave its port up; the others
        # still relay, and the one given up gets none back.
        answered = [_answered(sock, relay, echo.port, b"again %d" % i, tries=2, wait=0.5)
                    for i, echo in enumerate(echoes)]
        assert answered.count(True) == RANGE_PORTS - 1, answered
        # The newcomer kept its exchange: its datagrams left from one port.
        assert _answered(newcomer, newcomer_relay, echoes[0].port, b"newcomer again")
        newcomer_ports = {sender[1] for payload, sender in echoes[0].received() if payload.startswith(b"newcomer")}
        assert len(newcomer_ports) == 1, newcomer_ports
