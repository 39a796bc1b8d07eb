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


# (name as sent, the name as the log line shows it). The last one fails
# before the name check (a bracket makes its address text unsplittable), so
# the line quoting it is kept whole by the logger alone.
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
        if b"[" not in name:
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
