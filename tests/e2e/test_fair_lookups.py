"""One client's slow names delay no other client: lookups go to a DNS server
of the test's own, which holds the answers for names starting with "slow"
until the test releases them."""
import socket
import struct
import threading
import time

import pytest

from conftest import IO_TIMEOUT, UNDER_WINE
import socks

# The Windows build looks names up with the system resolver only.
pytestmark = pytest.mark.skipif(UNDER_WINE, reason="the Windows build has no DNS resolver of its own")

SLOW_CLIENTS = 100  # far more than the lookup threads


class DNSServer:
    """UDP DNS on 127.0.0.1: "fast.test" and "slow*" names have the address
    127.0.0.1 (IPv4 only); slow answers wait for release(); any other name
    does not exist."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.lock = threading.Lock()
        self.held = []
        self.held_names = set()
        self.released = False
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def addr(self):
        return "127.0.0.1:%d" % self.sock.getsockname()[1]

    def _answer(self, query):
        at, labels = 12, []
        while query[at]:
            labels.append(query[at + 1:at + 1 + query[at]].decode())
            at += 1 + query[at]
        name = ".".join(labels)
        qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
        known = name == "fast.test" or name.startswith("slow")
        flags = 0x8180 if known else 0x8183
        records = b""
        if known and qtype == 1:
            records = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
        header = query[:2] + struct.pack("!HHHHH", flags, 1, 1 if records else 0, 0, 0)
        return name, header + query[12:at + 5] + records

    def _serve(self):
        while self.running:
            try:
                query, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            name, answer = self._answer(query)
            with self.lock:
                if name.startswith("slow") and not self.released:
                    self.held.append((answer, peer))
                    self.held_names.add(name)
                    continue
            self.sock.sendto(answer, peer)

    def held_count(self):
        with self.lock:
            return len(self.held_names)

    def release(self):
        with self.lock:
            self.released = True
            held, self.held = self.held, []
        for answer, peer in held:
            self.sock.sendto(answer, peer)

    def close(self):
        self.release()
        self.running = False
        self.thread.join(timeout=IO_TIMEOUT)
        self.sock.close()


def send_connect(server, name, port):
    s = socks.connect(("127.0.0.1", server.port), IO_TIMEOUT)
    assert socks.greet(s) == socks.METHOD_NONE
    s.sendall(socks.request_bytes(socks.CMD_CONNECT, name, port))
    return s


def test_fast_name_is_answered_while_one_client_waits_on_many_slow_ones(start_server, echo_server):
    dns = DNSServer()
    try:
        server = start_server(["--dns-servers", dns.addr])
        slow = [send_connect(server, "slow-%d.test" % i, echo_server.port) for i in range(SLOW_CLIENTS)]
        try:
            until = time.monotonic() + IO_TIMEOUT * 4
            while dns.held_count() < SLOW_CLIENTS and time.monotonic() < until:
                time.sleep(0.01)
            assert dns.held_count() == SLOW_CLIENTS, "the slow lookups were not all under way at once"

            with send_connect(server, "fast.test", echo_server.port) as fast:
                assert socks.read_reply(fast).rep == socks.REP_SUCCESS
            with dns.lock:
                assert not dns.released and len(dns.held) >= SLOW_CLIENTS, "slow answers went out early"

            dns.release()
            for s in slow:
                assert socks.read_reply(s).rep == socks.REP_SUCCESS
        finally:
            for s in slow:
                s.close()
    finally:
        dns.close()
    assert not [line for line in server.log() if "too many lookups" in line]
