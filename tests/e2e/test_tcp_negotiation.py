"""Method negotiation, username/password and the request stage, as raw bytes
over a control connection."""
import pytest

import socks

H = bytes.fromhex
USER, PASS = "alice", "s3cret"


@pytest.fixture
def auth_server(start_server):
    return start_server(["--user", USER, "--pass", PASS], test_server=True)


def exchange(port, data, half_close=False):
    """Sends `data` on a new control connection and gives (everything the
    server wrote, whether it then closed the connection)."""
    with socks.connect(("127.0.0.1", port)) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socks.socket.SHUT_WR)
        got = b""
        while True:
            try:
                chunk = s.recv(4096)
            except ConnectionResetError:
                return got, True
            except TimeoutError:
                return got, False
            if not chunk:
                return got, True
            got += chunk


def assert_open_for_request(s, echo_server):
    """The connection goes on to the request stage: a CONNECT works."""
    reply = socks.request(s, socks.CMD_CONNECT, *echo_server.addr)
    assert reply.rep == socks.REP_SUCCESS
    s.sendall(b"after negotiation")
    assert socks.recv_exact(s, 17) == b"after negotiation"


@pytest.mark.parametrize("greeting", [
    "050100",          # just "no authentication"
    "0503020100",      # position in the list does not matter
    "05020000",        # repeated codes do no harm
    "05ff" + "01" * 254 + "00",  # the longest list, ours last
])
def test_no_auth_method_accepted(server, echo_server, greeting):
    with socks.connect(("127.0.0.1", server.port)) as s:
        s.sendall(H(greeting))
        assert socks.recv_exact(s, 2) == H("0500")
        assert_open_for_request(s, echo_server)


@pytest.mark.parametrize("which, greeting", [
    ("none", "050102"),
    ("none", "05020102"),
    ("userpass", "050100"),
    ("userpass", "05020001"),
])
def test_no_acceptable_method(start_server, which, greeting):
    srv = start_server() if which == "none" else start_server(["--user", USER, "--pass", PASS], test_server=True)
    since = srv.settle()
    got, closed = exchange(srv.port, H(greeting))
    assert got == H("05ff")
    assert closed
    srv.wait_new_log_text("No Acceptable Authentication Method", since)
    assert len(srv.log()[since:]) == 1, srv.log()


@pytest.mark.parametrize("data, half_close, log", [
    ("040100", False, "Invalid Version"),
    ("0500", False, "Bad Request"),
    ("050200", True, "End of file"),      # one method short, then the end
    ("05", True, "End of file"),
    ("", True, "End of file"),
    ("474554202f20485454502f312e310d0a0d0a", False, "Invalid Version"),  # HTTP on the wrong port
])
def test_malformed_greeting_gets_no_reply(server, data, half_close, log):
    since = server.settle()
    got, closed = exchange(server.port, H(data), half_close)
    assert got == b""
    assert closed
    server.wait_new_log_text(log, since)


@pytest.mark.parametrize("user, password, status", [
    (USER, PASS, 0),
    (USER, "s3cre", 1),        # password one byte short
    (USER, "s3cret!", 1),      # one byte long
    (USER, "S3cret", 1),       # case counts
    ("alic", PASS, 1),         # user name of another length
    ("Alice", PASS, 1),
    (PASS, USER, 1),           # swapped
    ("x" * 255, "y" * 255, 1),
])
def test_credentials(auth_server, echo_server, user, password, status):
    since = auth_server.settle()
    with socks.connect(("127.0.0.1", auth_server.port)) as s:
        assert socks.greet(s, (socks.METHOD_NONE, socks.METHOD_USERPASS)) == socks.METHOD_USERPASS
        assert socks.userpass(s, user, password) == status
        if status == 0:
            assert_open_for_request(s, echo_server)
        else:
            assert socks.closed_without_reply(s)
            auth_server.wait_new_log_text("Invalid Username or Password for Auth", since)


@pytest.mark.parametrize("data, half_close, log", [
    ("0505616c69636506733363726574", False, "Invalid Version of Username Password Auth"),
    ("0100", False, "Bad Request"),                   # empty user name
    ("0105616c69636500", False, "Bad Request"),       # empty password
    ("0105616c6963", True, "End of file"),            # stops inside the user name
])
def test_malformed_credentials_get_no_status(auth_server, data, half_close, log):
    since = auth_server.settle()
    got, closed = exchange(auth_server.port, H("050102") + H(data), half_close)
    assert got == H("0502")
    assert closed
    auth_server.wait_new_log_text(log, since)


@pytest.mark.parametrize("request_hex, reply_hex", [
    ("050200010a0000010050", "05070001" + "00" * 6),                 # BIND, IPv4
    ("05020004" + "00" * 15 + "01" + "0050", "05070004" + "00" * 18),  # BIND, IPv6
    ("0502000303646231" + "0050", "05070001" + "00" * 6),            # BIND, name: IPv4 form
    ("050900010a0000010050", "05070001" + "00" * 6),                 # unknown command
    ("050000010a0000010050", "05070001" + "00" * 6),                 # command 0
])
def test_unsupported_command(server, request_hex, reply_hex):
    since = server.settle()
    got, closed = exchange(server.port, H("050100") + H(request_hex))
    assert got == H("0500") + H(reply_hex)
    assert closed
    server.wait_new_log_text("Unsupport Command", since)
    assert len(server.log()[since:]) == 1, server.log()


@pytest.mark.parametrize("request_hex, half_close, log", [
    ("040100017f0000010050", False, "Invalid Version"),
    ("050100027f0000010050", False, "Bad Request"),     # address type 2
    ("05010005" + "00" * 20, False, "Bad Request"),     # address type 5
    ("0501000300", False, "Bad Request"),               # empty name
    ("050100017f00", True, "End of file"),              # stops inside the address
    ("050100017f000001", True, "End of file"),          # no port
    ("0501000305646231", True, "End of file"),          # name shorter than its length
])
def test_malformed_request_gets_no_reply(server, request_hex, half_close, log):
    since = server.settle()
    got, closed = exchange(server.port, H("050100") + H(request_hex), half_close)
    assert got == H("0500")
    assert closed
    server.wait_new_log_text(log, since)


@pytest.mark.parametrize("rsv", [0x00, 0xFF])
def test_reserved_byte_is_not_examined(server, echo_server, rsv):
    with socks.connect(("127.0.0.1", server.port)) as s:
        assert socks.greet(s) == socks.METHOD_NONE
        s.sendall(socks.request_bytes(socks.CMD_CONNECT, *echo_server.addr, rsv=rsv))
        assert socks.read_reply(s).rep == socks.REP_SUCCESS
