"""Names a hostile client sends, end to end against the real program: a name
with a NUL or another control character is refused before any lookup (a NUL
must not cut it short to an address the client could not name), and a name
that reaches the log cannot forge lines or write raw bytes there."""
import re
import socket
import struct

import pytest

from conftest import IO_TIMEOUT
import socks

TIME_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def connect_to_name(server, name, port):
    """A CONNECT to the raw bytes `name`; gives the reply code."""
    with socks.connect(("127.0.0.1", server.port), IO_TIMEOUT) as s:
        assert socks.greet(s) == socks.METHOD_NONE
        s.sendall(bytes([socks.VER, socks.CMD_CONNECT, 0, socks.ATYP_DOMAIN, len(name)]) + name
                  + struct.pack("!H", port))
        return socks.read_reply(s).rep


def refusal(escaped):
    """The failure text for a refused name, as the log shows it."""
    return f'host name "{escaped}": holds a control character'


# (name as sent, the name as the log line shows it).
FORGING_NAMES = [
    (b"x\nFORGED", r"x\nFORGED"),
    (b"y\r\n2024/01/01 00:00:00 FORGED", r"y\r\n2024/01/01 00:00:00 FORGED"),
    (b"esc\x1bc\x07\x7fz", r"esc\x1bc\a\x7fz"),
    (b"127.0.0.1\x00x", r"127.0.0.1\x00x"),
    (b"localhost\x00.evil.example", r"localhost\x00.evil.example"),
    (b"[b]\n2024/01/01 00:00:00 FORGED\x00", r"[b]\n2024/01/01 00:00:00 FORGED\x00"),
]


def test_names_with_control_characters_fail_in_one_line_each(start_server, echo_server):
    # Access lines: one per session, never limited, the name quoted as the
    # client sent it.
    server = start_server(["--access-log"])
    server.settle()
    for name, escaped in FORGING_NAMES:
        assert connect_to_name(server, name, echo_server.port) == socks.REP_HOST_UNREACHABLE, name
        line = server.wait_log(lambda l: "access client=" in l and escaped in l)
        assert " result=lookup_failed " in line, line
        assert "holds a control character" in line, line
    # A NUL did not turn the name into 127.0.0.1 or localhost.
    assert echo_server.peers == []

    log = server.log()
    for line in log:
        assert TIME_PREFIX.match(line), f"line without a timestamp: {line!r}"
        assert not any(c in line for c in "\x00\x1b\x07\x7f"), f"raw control character in {line!r}"
    # One line per failure, and nothing else mentions the names.
    assert len([line for line in log if "FORGED" in line]) == 3, log
    for _, escaped in FORGING_NAMES:
        assert len([line for line in log if escaped in line]) == 1, (escaped, log)


def not_a_host_name(escaped):
    return f'host name "{escaped}": not a host name (holds \':\' or starts with \'[\')'


# A colon or a leading bracket makes a domain no host name: it would reach
# the resolver as a port or an address, and be printed in double brackets.
NOT_HOST_NAMES = [b"localhost:80", b"[::1]", b"[127.0.0.1]", b"a:b:c"]


def test_names_with_a_colon_or_bracket_are_refused_before_any_lookup(server, echo_server):
    server.settle()
    for name in NOT_HOST_NAMES:
        assert connect_to_name(server, name, echo_server.port) == socks.REP_HOST_UNREACHABLE, name
        line = server.wait_log_text(not_a_host_name(name.decode()))
        assert line.count(name.decode()) == 1, line
    assert echo_server.peers == []
    log = server.log()
    assert not [line for line in log for name in NOT_HOST_NAMES if f"lookup {name.decode()}" in line], log
    assert not [line for line in log if "[[" in line], log


def _associate(server):
    """A control connection with a UDP association for any port of
    127.0.0.1; gives (control socket, relay address)."""
    ctrl = socks.connect(("127.0.0.1", server.port), IO_TIMEOUT)
    assert socks.greet(ctrl) == socks.METHOD_NONE
    reply = socks.request(ctrl, socks.CMD_UDP, "0.0.0.0", 0)
    assert reply.rep == socks.REP_SUCCESS, reply
    return ctrl, ("127.0.0.1", reply.port)


def _datagram_to_name(name, port, payload):
    return b"\x00\x00\x00" + bytes([socks.ATYP_DOMAIN, len(name)]) + name + struct.pack("!H", port) + payload


def test_udp_datagram_to_a_name_with_a_nul_is_dropped(server, udp_target):
    target = udp_target()
    ctrl, relay = _associate(server)
    with ctrl, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.bind(("127.0.0.1", 0))
        client.settimeout(IO_TIMEOUT)
        client.sendto(_datagram_to_name(b"127.0.0.1\x00x", target.port, b"cut short"), relay)
        server.wait_log(lambda line: line.endswith(refusal(r"127.0.0.1\x00x")))
        # The relay still serves the client, and only what it may.
        client.sendto(socks.udp_header("127.0.0.1", target.port) + b"fine", relay)
        received = target.wait_payload(b"fine")
        assert [p for p, _ in received] == [b"fine"]


@pytest.mark.parametrize("name", NOT_HOST_NAMES)
def test_udp_datagram_to_what_is_not_a_host_name_is_dropped(server, udp_target, name):
    target = udp_target()
    ctrl, relay = _associate(server)
    with ctrl, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.bind(("127.0.0.1", 0))
        client.settimeout(IO_TIMEOUT)
        client.sendto(_datagram_to_name(name, target.port, b"not a name"), relay)
        server.wait_log(lambda line: line.endswith(not_a_host_name(name.decode())))
        client.sendto(socks.udp_header("127.0.0.1", target.port) + b"fine", relay)
        received = target.wait_payload(b"fine")
        assert [p for p, _ in received] == [b"fine"]
    assert not [line for line in server.log() if f"lookup {name.decode()}" in line or "[[" in line]
