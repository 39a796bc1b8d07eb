"""UDP ASSOCIATE and the UDP relay, end to end: raw SOCKS5 bytes against the
real program (and socks5-test-server where a case needs Debug, a short UDP
timeout or the association check off), with loopback UDP destinations."""
import ipaddress
import random
import socket
import time

import pytest

import socks
from conftest import IO_TIMEOUT, fd_targets, wine_ignores_source_address

LOOPBACK_V4 = "127.0.0.1"


# ---------------------------------------------------------------------------
# Wire helpers

def datagram(host, port, payload, frag=0):
    return socks.udp_header(host, port, frag) + payload


class Association:
    """A control connection that asked for UDP ASSOCIATE. `named` is the
    client address the request names; `source` the IP the connection
    comes from."""

    def __init__(self, proxy_host, proxy_port, named=("0.0.0.0", 0), source=None):
        self.ctrl = socket.create_connection((proxy_host, proxy_port), timeout=IO_TIMEOUT,
                                             source_address=(source, 0) if source else None)
        assert socks.greet(self.ctrl) == socks.METHOD_NONE
        self.reply = socks.request(self.ctrl, socks.CMD_UDP, *named)
        assert self.reply.rep == socks.REP_SUCCESS, f"associate refused: {self.reply}"
        self.relay = (self.reply.host, self.reply.port)

    def close(self):
        self.ctrl.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def udp_socket(host=LOOPBACK_V4):
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, 0))
    s.settimeout(IO_TIMEOUT)
    return s


def assert_nothing_waiting(sock):
    sock.setblocking(False)
    try:
        got = sock.recv(65535)
    except BlockingIOError:
        return
    finally:
        sock.settimeout(IO_TIMEOUT)
    raise AssertionError(f"unexpected datagram {got!r}")


# Trace lines print values as source literals.
def gobytes(b):
    return "[]byte{" + ", ".join(f"0x{x:x}" for x in b) + "}"


def addr_text(host, port):
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def bodies(server):
    """Log lines without their "YYYY/MM/DD HH:MM:SS " prefix."""
    return [line[20:] for line in server.log()]


UDP_TRACE_PREFIXES = ("Got Datagram.", "Call udp:", "Created remote UDP conn", "Sent UDP data to remote.",
                      "Got UDP data from remote.", "Sent Datagram.")


def udp_trace(server):
    return [b for b in bodies(server) if b.startswith(UDP_TRACE_PREFIXES)]


@pytest.fixture
def debug_server(start_server):
    return start_server(["--debug"], test_server=True)


# ---------------------------------------------------------------------------
# The association reply

@pytest.mark.parametrize("ctrl_host, extra, reply_host", [
    ("127.0.0.1", None, "127.0.0.1"),
    pytest.param("127.0.0.2", None, "127.0.0.2", marks=wine_ignores_source_address),
    ("::1", None, "::1"),
    ("127.0.0.2", ["--ip", "127.0.0.1"], "127.0.0.1"),
], ids=["ipv4", "second-loopback-address", "ipv6", "fixed-bind-ip"])
def test_reply_names_an_address_that_answers(start_server, udp_target, ctrl_host, extra, reply_host):
    # The program listens on all addresses: the reply names the address the
    # client reached, and the answers leave from it, so a client whose UDP
    # socket is connected to that address receives them.
    srv = start_server(extra, test_server=True) if extra else start_server()
    target = udp_target()
    client_ip = "::1" if ":" in ctrl_host else LOOPBACK_V4
    with Association(ctrl_host, srv.port, source=client_ip) as a, udp_socket(client_ip) as c:
        assert (a.reply.host, a.reply.port) == (reply_host, srv.port)
        c.connect((reply_host, srv.port))
        c.send(datagram(LOOPBACK_V4, target.port, b"ping"))
        assert c.recv(65535) == datagram(LOOPBACK_V4, target.port, b"ping")


# ---------------------------------------------------------------------------
# Payloads out, answers back

# The answer header names the destination as the client named it, in the
# default (symmetric) mode and through a cone mode's mapping alike. The
# datagrams go out in a burst: those sent to a name before its lookup is done
# keep their order.
@pytest.mark.parametrize("nat_args", [
    pytest.param((), id="symmetric"),
    pytest.param(("--udp-nat", "port-restricted"), id="port-restricted"),
])
@pytest.mark.parametrize("target_host, named, answer_host", [
    ("127.0.0.1", "127.0.0.1", "127.0.0.1"),
    ("::1", "::1", "::1"),
    ("127.0.0.1", "localhost", "localhost"),
    # a name that is an IP literal, and an IPv4-mapped IPv6 address, come
    # back as plain IPv4
    ("127.0.0.1", b"127.0.0.1", "127.0.0.1"),
    ("127.0.0.1", "::ffff:127.0.0.1", "127.0.0.1"),
], ids=["ipv4", "ipv6", "name", "ip-literal-as-name", "ipv4-mapped"])
def test_answer_header_names_the_destination_as_the_client_named_it(start_server, udp_target, nat_args, target_host,
                                                                    named, answer_host):
    server = start_server(nat_args)
    target = udp_target(target_host)
    if isinstance(named, bytes):  # force ATYP 3 for an IP literal
        request_header = b"\x00\x00\x00\x03" + bytes([len(named)]) + named + target.port.to_bytes(2, "big")
    else:
        request_header = socks.udp_header(named, target.port)
    payloads = [b"first", b"\x00" * 3 + b"second", b"2", b"3", b"4"]
    with udp_socket() as c, Association(LOOPBACK_V4, server.port, named=(LOOPBACK_V4, c.getsockname()[1])) as a:
        for p in payloads:
            c.sendto(request_header + p, a.relay)
        answers = [c.recv(65535) for _ in payloads]
    assert answers == [socks.udp_header(answer_host, target.port) + p for p in payloads]
    # The destination got the bare payloads in order, from one outbound socket.
    got = target.received()
    assert [p for p, _ in got] == payloads
    assert len({src for _, src in got}) == 1
    assert got[0][1][0] == target_host


def test_zero_length_answer_comes_back_as_a_bare_header(server, udp_target):
    target = udp_target(answer=lambda payload: b"")
    with Association(LOOPBACK_V4, server.port) as a, udp_socket() as c:
        c.sendto(datagram(LOOPBACK_V4, target.port, b"x"), a.relay)
        assert c.recv(65535) == socks.udp_header(LOOPBACK_V4, target.port)


def test_large_payload_goes_through_whole(server, udp_target):
    target = udp_target()
    payload = bytes(random.Random(7).randrange(256) for _ in range(60000))
    with Association(LOOPBACK_V4, server.port) as a, udp_socket() as c:
        c.sendto(datagram(LOOPBACK_V4, target.port, payload), a.relay)
        assert c.recv(65535) == datagram(LOOPBACK_V4, target.port, payload)


def test_each_pair_of_client_and_destination_has_its_own_socket(server, udp_target):
    t1, t2 = udp_target(), udp_target()
    with Association(LOOPBACK_V4, server.port) as a, udp_socket() as c1, udp_socket() as c2:
        for c, t, payload in ((c1, t1, b"c1-t1"), (c1, t2, b"c1-t2"), (c2, t1, b"c2-t1"),
                              (c1, t1, b"c1-t1 again")):
            c.sendto(datagram(LOOPBACK_V4, t.port, payload), a.relay)
            assert c.recv(65535) == datagram(LOOPBACK_V4, t.port, payload)
        by_payload = {p: src for p, src in t1.received() + t2.received()}
        assert by_payload[b"c1-t1"] == by_payload[b"c1-t1 again"]
        assert len({by_payload[b"c1-t1"], by_payload[b"c1-t2"], by_payload[b"c2-t1"]}) == 3


def test_datagrams_of_a_pair_keep_their_order_through_one_exchange(debug_server, udp_target):
    # A name is looked up off the UDP thread, so the datagrams behind the
    # first one arrive while the exchange is still being dialled.
    target = udp_target()
    payloads = [b"%03d" % i for i in range(40)]
    with Association(LOOPBACK_V4, debug_server.port) as a, udp_socket() as c:
        for p in payloads:
            c.sendto(datagram("localhost", target.port, p), a.relay)
        answers = [c.recv(65535) for _ in payloads]
    assert answers == [datagram("localhost", target.port, p) for p in payloads]
    assert [p for p, _ in target.received()] == payloads
    calls = [b for b in bodies(debug_server) if b.startswith("Call udp:")]
    assert calls == [f'Call udp: "localhost:{target.port}"']


# ---------------------------------------------------------------------------
# Trace lines

@pytest.mark.parametrize("dst_host", ["127.0.0.1", "localhost"])
def test_trace_lines_of_an_exchange(debug_server, udp_target, dst_host):
    target = udp_target()
    dst = addr_text(dst_host, target.port)
    remote = addr_text(LOOPBACK_V4, target.port)
    hdr = socks.udp_header(dst_host, target.port)
    addr_field = hdr[4:-2]
    port_field = hdr[-2:]
    atyp = f"0x{hdr[3]:x}"

    def got_datagram(payload):
        return (f"Got Datagram. data: []byte{{0x0, 0x0}} 0x0 {atyp} {gobytes(addr_field)} {gobytes(port_field)} "
                f"{gobytes(payload)} datagram address: \"{dst}\"")

    a = Association(LOOPBACK_V4, debug_server.port)
    c = udp_socket()
    try:
        cport = c.getsockname()[1]
        client = f'"127.0.0.1:{cport}"'
        debug_server.wait_log_text("Client wants to start UDP talk use 127.0.0.1:0")

        c.sendto(datagram(dst_host, target.port, b"hi"), a.relay)
        assert c.recv(65535) == datagram(dst_host, target.port, b"hi")
        out = f'"127.0.0.1:{target.received()[0][1][1]}"'
        conn = f"client: {client} server: {out} remote: \"{remote}\""
        answer = (f"Sent Datagram. {conn} data: []byte{{0x0, 0x0}} 0x0 {atyp} {gobytes(addr_field)} "
                  f"{gobytes(port_field)} {gobytes(b'hi')} datagram address: \"{dst}\"")
        debug_server.wait_log_text(answer)
        assert udp_trace(debug_server) == [
            got_datagram(b"hi"),
            f'Call udp: "{dst}"',
            f'Created remote UDP conn for client. client: {client} server: {out} remote: "{dst}"',
            f"Sent UDP data to remote. {conn} data: {gobytes(b'hi')}",
            f"Got UDP data from remote. {conn} data: {gobytes(b'hi')}",
            answer,
        ]

        # A known pair: no dial, the payload goes out of the same socket.
        c.sendto(datagram(dst_host, target.port, b"\x01\xff"), a.relay)
        assert c.recv(65535) == datagram(dst_host, target.port, b"\x01\xff")
        second = gobytes(b"\x01\xff")
        answer2 = answer.replace(gobytes(b"hi"), second)
        debug_server.wait_log_text(answer2)
        assert udp_trace(debug_server)[6:] == [
            got_datagram(b"\x01\xff"),
            f"Sent UDP data to remote. {conn} data: {second}",
            f"Got UDP data from remote. {conn} data: {second}",
            answer2,
        ]
    finally:
        a.close()
    debug_server.wait_log_text('A tcp connection that udp "127.0.0.1:0" associated closed')
    debug_server.wait_log_text(f"The tcp that udp address 127.0.0.1:{cport} associated closed")
    c.close()


# ---------------------------------------------------------------------------
# What is dropped

def _ipv4_header(port):
    return socks.udp_header(LOOPBACK_V4, port)


@pytest.mark.parametrize("make, line", [
    (lambda port: datagram(LOOPBACK_V4, port, b"x", frag=1), "Ignore frag 1"),
    (lambda port: datagram(LOOPBACK_V4, port, b"x", frag=255), "Ignore frag 255"),
    (lambda port: b"\x00\x00\x00", "Bad Request"),
    (lambda port: b"", "Bad Request"),
    (lambda port: _ipv4_header(port), "Bad Request"),
    (lambda port: socks.udp_header("::1", port), "Bad Request"),
    (lambda port: b"\x00\x00\x00\x01\x7f\x00", "Bad Request"),
    (lambda port: b"\x00\x00\x00\x02" + _ipv4_header(port)[4:] + b"x", "Bad Request"),
    (lambda port: b"\x00\x00\x00\x03\x00" + port.to_bytes(2, "big") + b"x", "Bad Request"),
    (lambda port: b"\x00\x00\x00\x03\x20abc", "Bad Request"),
], ids=["frag-1", "frag-255", "3-bytes", "empty", "ipv4-no-payload", "ipv6-no-payload", "ipv4-cut",
        "atyp-2", "name-length-0", "name-longer-than-datagram"])
def test_fragments_and_malformed_datagrams_are_dropped_with_a_line(server, udp_target, make, line):
    target = udp_target()
    with Association(LOOPBACK_V4, server.port) as a, udp_socket() as c:
        c.sendto(make(target.port), a.relay)
        # The receive loop takes datagrams in order: once the next one is
        # answered, the first was dealt with.
        c.sendto(datagram(LOOPBACK_V4, target.port, b"after"), a.relay)
        assert c.recv(65535) == datagram(LOOPBACK_V4, target.port, b"after")
        assert [p for p, _ in target.received()] == [b"after"]
        server.wait_log(lambda l: l[20:] == line)
        assert_nothing_waiting(c)


# ---------------------------------------------------------------------------
# Only associated senders are relayed

@pytest.mark.parametrize("named_host, name_port, sender_ip, from_named_port, relayed", [
    ("0.0.0.0", False, "127.0.0.1", False, True),
    ("0.0.0.0", True, "127.0.0.1", True, True),
    ("0.0.0.0", True, "127.0.0.1", False, False),
    ("0.0.0.0", False, "127.0.0.2", False, False),
    ("0.0.0.0", True, "127.0.0.2", True, False),
    # the address named in the request is not taken as the client's IP
    ("127.0.0.2", False, "127.0.0.2", False, False),
    ("10.9.8.7", True, "127.0.0.1", True, True),
    ("localhost", True, "127.0.0.1", True, True),
], ids=["any-port", "named-port", "not-the-named-port", "other-ip", "other-ip-named-port",
        "named-ip-ignored", "foreign-ip-named", "name-named"])
def test_association_admits_its_own_client_only(debug_server, udp_target, named_host, name_port, sender_ip,
                                                from_named_port, relayed):
    # The control connection comes from 127.0.0.1; `own` is the client's
    # UDP socket there, whose port the request names when name_port is set.
    target = udp_target()
    with udp_socket() as own:
        port = own.getsockname()[1]
        if sender_ip == LOOPBACK_V4 and from_named_port:
            sender = own
        else:
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sender.settimeout(IO_TIMEOUT)
            sender.bind((sender_ip, port if from_named_port else 0))
        with sender, Association(LOOPBACK_V4, debug_server.port, named=(named_host, port if name_port else 0),
                                 source=LOOPBACK_V4) as a:
            src = addr_text(*sender.getsockname())
            refused = f"This udp address {src} is not associated with tcp"
            sender.sendto(datagram(LOOPBACK_V4, target.port, b"probe"), a.relay)
            if relayed:
                assert sender.recv(65535) == datagram(LOOPBACK_V4, target.port, b"probe")
                assert refused not in bodies(debug_server)
                return
            debug_server.wait_log(lambda l: l[20:] == refused)
            # The client the association belongs to still gets through.
            own.sendto(datagram(LOOPBACK_V4, target.port, b"own"), a.relay)
            assert own.recv(65535) == datagram(LOOPBACK_V4, target.port, b"own")
            assert [p for p, _ in target.received()] == [b"own"]
            assert_nothing_waiting(sender)


def test_stranger_without_any_association_is_dropped(debug_server, udp_target):
    target = udp_target()
    with udp_socket() as stranger, udp_socket() as client:
        src = addr_text(*stranger.getsockname())
        with Association(LOOPBACK_V4, debug_server.port, named=("0.0.0.0", client.getsockname()[1])) as a:
            stranger.sendto(datagram(LOOPBACK_V4, target.port, b"stranger"), a.relay)
            debug_server.wait_log(lambda l: l[20:] == f"This udp address {src} is not associated with tcp")
            client.sendto(datagram(LOOPBACK_V4, target.port, b"client"), a.relay)
            assert client.recv(65535) == datagram(LOOPBACK_V4, target.port, b"client")
        assert [p for p, _ in target.received()] == [b"client"]
        # The answer can reach the client before the log line reaches us.
        debug_server.wait_log(lambda l: l[20:].startswith("Call udp:"))
        assert [b for b in bodies(debug_server) if b.startswith("Call udp:")] == [
            f'Call udp: "127.0.0.1:{target.port}"']
        assert_nothing_waiting(stranger)


def test_open_udp_relays_senders_without_association(start_server, udp_target):
    srv = start_server(["--open-udp"], test_server=True)
    # Ready above means the TCP port takes connections; the UDP sockets are
    # served once the accept loop has logged the probe connection.
    srv.settle()
    target = udp_target()
    with udp_socket() as stranger:
        stranger.sendto(datagram(LOOPBACK_V4, target.port, b"open"), (LOOPBACK_V4, srv.port))
        assert stranger.recv(65535) == datagram(LOOPBACK_V4, target.port, b"open")


def test_ending_the_association_ends_its_exchanges(debug_server, udp_target):
    silent = udp_target(answer=lambda payload: None)
    echo = udp_target()
    c = udp_socket()
    a = Association(LOOPBACK_V4, debug_server.port)
    try:
        cport = c.getsockname()[1]
        c.sendto(datagram(LOOPBACK_V4, echo.port, b"echo"), a.relay)
        assert c.recv(65535) == datagram(LOOPBACK_V4, echo.port, b"echo")
        c.sendto(datagram(LOOPBACK_V4, silent.port, b"silent"), a.relay)
        outbound = [silent.wait_received(1)[0][1], echo.received()[0][1]]
        a.close()
        debug_server.wait_log_text('A tcp connection that udp "127.0.0.1:0" associated closed')
        # Both exchanges end now, not after the UDP timeout (60 s here).
        closed = f"The tcp that udp address 127.0.0.1:{cport} associated closed"
        assert len(debug_server.wait_log_count(closed, 2)) == 2
        for host, port in outbound:  # their sockets are closed
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
                probe.bind((host, port))
        # The client is no longer relayed.
        c.sendto(datagram(LOOPBACK_V4, echo.port, b"late"), a.relay)
        debug_server.wait_log_text(f"This udp address 127.0.0.1:{cport} is not associated with tcp")
        assert [p for p, _ in echo.received()] == [b"echo"]
        assert_nothing_waiting(c)
    finally:
        a.close()
        c.close()


def test_two_associations_of_one_ip_outlive_each_other(debug_server, udp_target):
    # Two clients of one host that both name port 0 share a key; whichever
    # ends first must not take the other's association with it.
    server = debug_server
    closed = 'A tcp connection that udp "127.0.0.1:0" associated closed'
    target = udp_target()
    with udp_socket() as first, udp_socket() as second:
        a = Association(LOOPBACK_V4, server.port)
        b = Association(LOOPBACK_V4, server.port)
        try:
            first.sendto(datagram(LOOPBACK_V4, target.port, b"before"), a.relay)
            assert first.recv(65535) == datagram(LOOPBACK_V4, target.port, b"before")
            b.close()
            server.wait_log_text(closed)
            # The first is still associated, and so is any port of its IP.
            for client, payload in ((first, b"first"), (second, b"second")):
                client.sendto(datagram(LOOPBACK_V4, target.port, payload), a.relay)
                assert client.recv(65535) == datagram(LOOPBACK_V4, target.port, payload)
        finally:
            a.close()
            b.close()
        # Once both have ended, the host is no longer relayed.
        assert len(server.wait_log_count(closed, 2)) == 2
        cport = first.getsockname()[1]
        first.sendto(datagram(LOOPBACK_V4, target.port, b"late"), a.relay)
        server.wait_log_text(f"This udp address 127.0.0.1:{cport} is not associated with tcp")


# ---------------------------------------------------------------------------
# Idle end and the remembered local address

def test_silent_destination_loses_its_exchange_and_the_next_one_keeps_the_port(start_server, udp_target):
    srv = start_server(["--debug", "--udp-timeout", "1"], test_server=True)
    sink = udp_target(answer=lambda payload: None)
    call = f'Call udp: "127.0.0.1:{sink.port}"'
    with Association(LOOPBACK_V4, srv.port) as a, udp_socket() as c:
        c.sendto(datagram(LOOPBACK_V4, sink.port, b"0"), a.relay)
        first_source = sink.wait_received(1)[0][1]
        # The client keeps sending, but the destination stays silent: after
        # a second the exchange ends, and a later datagram dials anew.
        for i in range(1, 80):
            if len(srv.wait_log_count(call, 2, timeout=0.25)) >= 2:
                break
            c.sendto(datagram(LOOPBACK_V4, sink.port, b"%d" % i), a.relay)
        assert len(srv.wait_log_count(call, 2, timeout=0)) == 2, "the exchange never ended"
        created = srv.wait_log_count("Created remote UDP conn", 2)
        assert len(created) == 2
        assert f'server: "127.0.0.1:{first_source[1]}"' in created[1]
        # Everything the destination got came from the one local address.
        c.sendto(datagram(LOOPBACK_V4, sink.port, b"last"), a.relay)
        got = sink.wait_payload(b"last")
        assert {src for _, src in got} == {first_source}


# ---------------------------------------------------------------------------
# Any bytes from anyone

def _fd_count(pid):
    """Open sockets of the process. Its other descriptors (each I/O thread's
    epoll, eventfd and timerfd) are made once, when a thread first serves."""
    return sum(t.startswith("socket:") for t in fd_targets(pid))


def _rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def _wait_fds(pid, done, timeout=20):
    """Polls the socket count until done(count); gives the last count."""
    deadline = time.monotonic() + timeout
    while True:
        n = _fd_count(pid)
        if done(n) or time.monotonic() > deadline:
            return n
        time.sleep(0.05)


def _settled_fd_count(pid, timeout=20):
    """The socket count once it has stayed the same for a quarter second."""
    deadline = time.monotonic() + timeout
    last, since = _fd_count(pid), time.monotonic()
    while time.monotonic() - since < 0.25 and time.monotonic() < deadline:
        time.sleep(0.05)
        n = _fd_count(pid)
        if n != last:
            last, since = n, time.monotonic()
    return last


def _garbage(rng, max_len):
    """Random bytes. Those that parse as a datagram name a loopback address
    (or an address type that does not exist), so nothing leaves the host."""
    b = bytearray(rng.randrange(256) for _ in range(rng.randrange(0, max_len)))
    if len(b) > 3:
        if b[3] == 3:
            b[3] = 2
        elif b[3] == 1 and len(b) > 4:
            b[4] = 127
        elif b[3] == 4 and len(b) > 4:
            b[4:20] = ipaddress.ip_address("::1").packed
    return bytes(b)


def _round_trip(c, relay, echo_port, tag):
    """Sends a probe to the echo destination until it is answered (a flood
    may overrun socket buffers). The receive loop takes datagrams in order,
    so once it is answered everything sent before it was dealt with."""
    probe = datagram(LOOPBACK_V4, echo_port, tag)
    c.settimeout(0.5)
    try:
        for _ in range(40):
            c.sendto(probe, relay)
            try:
                while c.recv(65535) != probe:
                    pass
                return
            except socket.timeout:
                pass
    finally:
        c.settimeout(IO_TIMEOUT)
    raise AssertionError(f"server stopped relaying ({tag!r})")


def test_flood_of_garbage_strangers_and_destinations_leaves_the_server_well(start_server, udp_target):
    srv = start_server(["--udp-timeout", "30"], test_server=True)
    pid = srv.pid()
    echo = udp_target()
    rng = random.Random(20240601)
    sinks = [udp_socket() for _ in range(150)]  # silent destinations
    strangers = [udp_socket() for _ in range(4)] + [udp_socket("127.0.0.2") for _ in range(2)] + \
        [udp_socket("::1") for _ in range(2)]

    def relay_for(s):
        return ("::1", srv.port) if s.family == socket.AF_INET6 else (LOOPBACK_V4, srv.port)

    # A first exchange makes what the server keeps for good (on Windows the
    # sockets behind each thread's wake-up); the baseline is taken after it.
    with udp_socket() as c, Association(LOOPBACK_V4, srv.port, named=("0.0.0.0", c.getsockname()[1])):
        _round_trip(c, relay_for(c), echo.port, b"warm-up")
    fd_base = _settled_fd_count(pid)
    rss = []
    try:
        for round_no in range(4):
            # The association names its client's port: the strangers on
            # 127.0.0.1 are not covered by it.
            with udp_socket() as c, Association(LOOPBACK_V4, srv.port, named=("0.0.0.0", c.getsockname()[1])):
                relay = relay_for(c)
                for i in range(1500):
                    s = strangers[i % len(strangers)]
                    s.sendto(_garbage(rng, 300), relay_for(s))
                for i, s in enumerate(strangers * 50):
                    target = echo.port if i % 2 else sinks[i % len(sinks)].getsockname()[1]
                    s.sendto(datagram(LOOPBACK_V4, target, b"stranger"), relay_for(s))
                _round_trip(c, relay, echo.port, b"after strangers %d" % round_no)
                # The client itself: many destinations, some that do not
                # exist, and garbage in between.
                for i, sink in enumerate(sinks):
                    host = "localhost" if i % 15 == 0 else LOOPBACK_V4
                    c.sendto(datagram(host, sink.getsockname()[1], b"x" * (i % 700 + 1)), relay)
                    c.sendto(datagram("::1", 1 + i, b"nobody"), relay)
                    c.sendto(_garbage(rng, 40), relay)
                    if i % 25 == 24:
                        _round_trip(c, relay, echo.port, b"round %d, %d" % (round_no, i))
                _round_trip(c, relay, echo.port, b"alive %d" % round_no)
                # One socket for each silent destination (the UDP timeout
                # is long; names are looked up meanwhile).
                peak = _wait_fds(pid, lambda n: n >= fd_base + len(sinks))
                assert peak >= fd_base + len(sinks), "the client's exchanges were not made"
            # With the association gone, its exchanges end and their sockets
            # close.
            assert _wait_fds(pid, lambda n: n <= fd_base) <= fd_base
            rss.append(_rss_kib(pid))
            print(f"round {round_no}: sockets {fd_base} -> {peak} -> back; VmRSS {rss[-1]} KiB")
        assert srv.proc.poll() is None
        for s in strangers:
            assert_nothing_waiting(s)
        assert b"stranger" not in [p for p, _ in echo.received()]
        for sink in sinks:
            sink.setblocking(False)
            try:
                while True:
                    assert sink.recv(65535) != b"stranger"
            except BlockingIOError:
                pass
        # Memory settles after the first round.
        assert rss[-1] - rss[0] < 16 * 1024, f"VmRSS by round (KiB): {rss}"
    finally:
        for s in sinks + strangers:
            s.close()
