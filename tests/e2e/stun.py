"""A small client of classic STUN (RFC 3489 binding requests with
CHANGE-REQUEST) that speaks through a SOCKS5 UDP association, and the
stun-server program it is tested against."""
import os
import shutil
import socket
import struct
import subprocess
import time

from conftest import IO_TIMEOUT, free_port
from test_udp import datagram

BINDING_REQUEST = 0x0001
BINDING_RESPONSE = 0x0101
MAPPED_ADDRESS = 0x0001
CHANGED_ADDRESS = 0x0005
CHANGE_REQUEST = 0x0003
CHANGE_IP = 0x04
CHANGE_PORT = 0x02


def binding_request(change=0):
    tid = os.urandom(16)
    attrs = struct.pack("!HHI", CHANGE_REQUEST, 4, change) if change else b""
    return tid, struct.pack("!HH", BINDING_REQUEST, len(attrs)) + tid + attrs


def parse_response(data):
    """(transaction id, {attribute type: (ip, port)}) of a binding response,
    or None for anything else."""
    if len(data) < 20:
        return None
    kind, length = struct.unpack("!HH", data[:4])
    if kind != BINDING_RESPONSE:
        return None
    tid, body, addrs = data[4:20], data[20:20 + length], {}
    while len(body) >= 4:
        t, n = struct.unpack("!HH", body[:4])
        value, body = body[4:4 + n], body[4 + n:]
        if t in (MAPPED_ADDRESS, CHANGED_ADDRESS) and n >= 8 and value[1] == 1:
            addrs[t] = (socket.inet_ntoa(value[4:8]), struct.unpack("!H", value[2:4])[0])
    return tid, addrs


def parse_socks_datagram(data):
    """(sender (ip, port), payload) of an IPv4-addressed SOCKS datagram."""
    assert data[3] == 1, f"unexpected address type in {data!r}"
    return (socket.inet_ntoa(data[4:8]), struct.unpack("!H", data[8:10])[0]), data[10:]


class StunClient:
    """Binding requests through the proxy's relay from one client socket."""

    def __init__(self, sock, relay):
        self.sock, self.relay = sock, relay

    def send(self, server, change=0):
        tid, msg = binding_request(change)
        self.sock.sendto(datagram(server[0], server[1], msg), self.relay)
        return tid

    def next_response(self):
        """(sender, transaction id, attributes) of the next datagram the
        relay passes on (a receive timeout fails)."""
        data = self.sock.recv(65535)
        sender, payload = parse_socks_datagram(data)
        parsed = parse_response(payload)
        assert parsed, f"not a binding response: {payload!r} from {sender}"
        return (sender, *parsed)

    def mapped(self, server):
        """The mapped address the server at `server` sees."""
        tid = self.send(server)
        while True:
            _, got, attrs = self.next_response()
            if got == tid:
                return attrs[MAPPED_ADDRESS]

    def reaches(self, server, change):
        """Whether the response to a change request to `server` reaches the
        client. A plain request follows it: the server answers in order and
        both answers reach the proxy's one mapping (or not at all) in order,
        so the plain one's answer arriving first means the other was
        dropped."""
        changed = self.send(server, change)
        marker = self.send(server)
        seen = set()
        while marker not in seen:
            _, tid, _ = self.next_response()
            seen.add(tid)
        return changed in seen


class StunServer:
    """stun-server on two loopback addresses and two ports."""

    def __init__(self, primary="127.0.0.1", alternate="127.0.0.2"):
        self.port, self.other_port = free_port(), free_port()
        self.primary, self.alternate = primary, alternate
        self.proc = subprocess.Popen(
            [shutil.which("stund"), "-h", primary, "-a", alternate, "-p", str(self.port), "-o",
             str(self.other_port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self._wait_ready()

    def _wait_ready(self):
        deadline = time.monotonic() + IO_TIMEOUT
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            while time.monotonic() < deadline:
                if self.proc.poll() is not None:
                    raise RuntimeError(f"stund exited with {self.proc.returncode}")
                _, msg = binding_request()
                s.sendto(msg, (self.alternate, self.other_port))
                try:
                    if parse_response(s.recv(2048)):
                        return
                except socket.timeout:
                    pass
        raise RuntimeError("stund did not answer")

    @property
    def address(self):
        return (self.primary, self.port)

    @property
    def other_address(self):
        """The other IP and the other port, as CHANGED-ADDRESS names them."""
        return (self.alternate, self.other_port)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)
