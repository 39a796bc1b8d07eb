"""A small raw-bytes SOCKS5 client for the end-to-end tests (RFC 1928, with
the username/password exchange of RFC 1929).

Every function works on a plain socket that already has a timeout, so a
server that stops answering fails the test instead of hanging it. Nothing
here checks more than it must to frame the messages: the tests look at the
bytes themselves.
"""
import importlib.machinery
import ipaddress
import os
import socket
import struct
import sys
import types

VER = 5
METHOD_NONE = 0x00
METHOD_USERPASS = 0x02
METHOD_NO_ACCEPTABLE = 0xFF

CMD_CONNECT = 1
CMD_BIND = 2
CMD_UDP = 3

ATYP_IPV4 = 1
ATYP_DOMAIN = 3
ATYP_IPV6 = 4

REP_SUCCESS = 0
REP_HOST_UNREACHABLE = 4
REP_COMMAND_NOT_SUPPORTED = 7

DEFAULT_TIMEOUT = 10.0


class Closed(Exception):
    """The peer ended the connection before the expected bytes arrived."""

    def __init__(self, got=b""):
        super().__init__(f"connection closed after {len(got)} bytes: {got.hex(' ')}")
        self.got = got


def connect(addr, timeout=DEFAULT_TIMEOUT, rcvbuf=None):
    """A TCP connection to addr (host, port) with every operation bounded;
    `rcvbuf` sets a receive buffer size before connecting (a small one makes
    the sender's writes go out in many partial pieces)."""
    host, port = addr
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.connect((host, port))
    except BaseException:
        s.close()
        raise
    return s


def recv_exact(sock, n):
    """Exactly n bytes; Closed if the stream ends first."""
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise Closed(bytes(buf))
        buf += chunk
    return bytes(buf)


def recv_all(sock, limit=1 << 20):
    """Everything until end of stream (at most `limit` bytes)."""
    buf = bytearray()
    while len(buf) < limit:
        chunk = sock.recv(min(65536, limit - len(buf)))
        if not chunk:
            break
        buf += chunk
    return bytes(buf)


def closed_without_reply(sock):
    """True when the peer ends the stream (FIN or reset) without sending a
    byte; False when it sends something. A peer that does neither runs into
    the socket's timeout, which propagates."""
    try:
        data = sock.recv(64)
    except ConnectionResetError:
        return True
    return data == b""


# --- encoding -------------------------------------------------------------

def encode_address(host):
    """(ATYP, address bytes as on the wire) for an IP literal or a name; a
    name gets its length octet."""
    try:
        ip = ipaddress.ip_address(host)
    except ValueError:
        name = host.encode("idna") if not isinstance(host, bytes) else host
        if not 0 < len(name) < 256:
            raise ValueError(f"name length {len(name)}")
        return ATYP_DOMAIN, bytes([len(name)]) + name
    return (ATYP_IPV4 if ip.version == 4 else ATYP_IPV6), ip.packed


def decode_address(atyp, addr):
    """Address bytes (a name with its length octet) as text."""
    if atyp == ATYP_IPV4:
        return str(ipaddress.IPv4Address(addr))
    if atyp == ATYP_IPV6:
        return str(ipaddress.IPv6Address(addr))
    if atyp == ATYP_DOMAIN:
        return addr[1:].decode("utf-8", "replace")
    raise ValueError(f"address type {atyp}")


def greeting_bytes(methods=(METHOD_NONE,)):
    return bytes([VER, len(methods), *methods])


def userpass_bytes(user, password):
    u = user.encode() if isinstance(user, str) else user
    p = password.encode() if isinstance(password, str) else password
    return bytes([1, len(u)]) + u + bytes([len(p)]) + p


def request_bytes(cmd, host, port, rsv=0):
    atyp, addr = encode_address(host)
    return bytes([VER, cmd, rsv, atyp]) + addr + struct.pack("!H", port)


def udp_header(host, port, frag=0):
    """The header in front of a UDP datagram's payload."""
    atyp, addr = encode_address(host)
    return b"\x00\x00" + bytes([frag, atyp]) + addr + struct.pack("!H", port)


def parse_udp_datagram(data):
    """(frag, host, port, payload) of a received UDP datagram."""
    if len(data) < 4:
        raise ValueError("short datagram")
    frag, atyp = data[2], data[3]
    if atyp == ATYP_IPV4:
        end = 8
    elif atyp == ATYP_IPV6:
        end = 20
    elif atyp == ATYP_DOMAIN:
        end = 5 + data[4]
    else:
        raise ValueError(f"address type {atyp}")
    if len(data) < end + 2:
        raise ValueError("short datagram")
    host = decode_address(atyp, data[4:end])
    (port,) = struct.unpack("!H", data[end:end + 2])
    return frag, host, port, data[end + 2:]


# --- exchanges --------------------------------------------------------------

def greet(sock, methods=(METHOD_NONE,)):
    """Sends a greeting; gives the method byte the server chose."""
    sock.sendall(greeting_bytes(methods))
    ver, method = recv_exact(sock, 2)
    if ver != VER:
        raise AssertionError(f"negotiation reply version {ver}")
    return method


def userpass(sock, user, password):
    """Sends credentials; gives the status byte (0 success)."""
    sock.sendall(userpass_bytes(user, password))
    ver, status = recv_exact(sock, 2)
    if ver != 1:
        raise AssertionError(f"username/password reply version {ver}")
    return status


class Reply:
    def __init__(self, raw):
        self.raw = raw
        self.ver, self.rep, self.rsv, self.atyp = raw[:4]
        self.addr_bytes = raw[4:-2]
        (self.port,) = struct.unpack("!H", raw[-2:])
        self.host = decode_address(self.atyp, self.addr_bytes)

    def __repr__(self):
        return f"Reply(rep={self.rep}, {self.host}:{self.port}, raw={self.raw.hex(' ')})"


def read_reply(sock):
    """Reads one request reply, framed by its address type."""
    head = recv_exact(sock, 4)
    atyp = head[3]
    if atyp == ATYP_IPV4:
        rest = recv_exact(sock, 4 + 2)
    elif atyp == ATYP_IPV6:
        rest = recv_exact(sock, 16 + 2)
    elif atyp == ATYP_DOMAIN:
        n = recv_exact(sock, 1)
        rest = n + recv_exact(sock, n[0] + 2)
    else:
        raise AssertionError(f"reply with address type {atyp}: {head.hex(' ')}")
    return Reply(head + rest)


def request(sock, cmd, host, port, extra=b""):
    """Sends a request (and `extra` in the same send); gives the Reply."""
    sock.sendall(request_bytes(cmd, host, port) + extra)
    return read_reply(sock)


def open_tunnel(proxy, host, port, timeout=DEFAULT_TIMEOUT, auth=None, extra=b"", rcvbuf=None):
    """A CONNECT through `proxy` (host, port). Gives (socket, Reply); the
    socket is closed again when the reply is not a success."""
    s = connect(proxy, timeout, rcvbuf)
    try:
        if auth:
            method = greet(s, (METHOD_USERPASS,))
            if method != METHOD_USERPASS:
                raise AssertionError(f"server chose method {method}")
            status = userpass(s, *auth)
            if status != 0:
                raise AssertionError(f"credentials refused ({status})")
        else:
            method = greet(s)
            if method != METHOD_NONE:
                raise AssertionError(f"server chose method {method}")
        reply = request(s, CMD_CONNECT, host, port, extra)
    except BaseException:
        s.close()
        raise
    if reply.rep != REP_SUCCESS:
        s.close()
    return s, reply


def exchange(proxy, target, data, limit=1 << 20):
    """A CONNECT through `proxy` to `target` (host, port), which must
    succeed, that sends data and then ends its sending half; gives what came
    back up to the end of the stream (at most `limit` bytes)."""
    s, reply = open_tunnel(proxy, *target)
    with s:
        if reply.rep != REP_SUCCESS:
            raise AssertionError(f"CONNECT refused: {reply}")
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        return recv_all(s, limit)


def pysocks():
    """The PySocks client module. It is also called `socks`, so it is loaded
    from the first path entry outside this directory that has it."""
    if "pysocks" in sys.modules:
        return sys.modules["pysocks"]
    here = os.path.dirname(os.path.abspath(__file__))
    for entry in sys.path:
        path = os.path.join(entry or ".", "socks.py")
        if os.path.abspath(os.path.dirname(path)) == here or not os.path.isfile(path):
            continue
        loader = importlib.machinery.SourceFileLoader("pysocks", path)
        module = types.ModuleType("pysocks")
        module.__file__ = path
        module.__loader__ = loader
        sys.modules["pysocks"] = module
        loader.exec_module(module)
        return module
    raise ImportError("PySocks is not installed")
