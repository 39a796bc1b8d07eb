#!/usr/bin/env python3
"""System calls the server makes per CONNECT session and per TCP round trip,
counted by strace: figures that do not move with the machine's load.

Each SERVER runs as `strace -f -c SERVER PORT`, twice per measurement, with
a few and with many units of work; the difference over the extra units
leaves start-up and shutdown out:
  session     one client opens a CONNECT tunnel (no authentication) to a
              local target, sends 1 byte, reads it back and closes;
  round trip  64 bytes there and back through one open tunnel (the target
              echoes), one at a time;
  datagram    64 bytes there and back through one UDP association (the
              target echoes), with 1 and with 32 in flight at a time.
Prints the calls per unit by name. Loopback only; every socket operation
has a timeout.

usage: syscalls.py [--sessions N] [--round-trips M] [--datagrams D] SERVER [SERVER...]
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading

from benchlib import TIMEOUT, free_port, recv_exact, wait_listening


class Echo:
    """A target on 127.0.0.1 that echoes each connection on a thread."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _serve(conn):
        conn.settimeout(TIMEOUT)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with conn:
            try:
                while data := conn.recv(65536):
                    conn.sendall(data)
            except OSError:
                pass


class UDPEcho:
    """A UDP target on 127.0.0.1 that echoes every datagram, on a thread."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
                self.sock.sendto(data, peer)
            except OSError:
                return


def tunnel(proxy_port, target_port):
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # Greeting and request in one send, as many clients do.
    s.sendall(b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + target_port.to_bytes(2, "big"))
    if recv_exact(s, 2) != b"\x05\x00":
        raise RuntimeError("method refused")
    reply = recv_exact(s, 10)
    if reply[1] != 0:
        raise RuntimeError(f"CONNECT failed: {reply[1]}")
    return s


def sessions(proxy_port, target_port, n, _):
    for _ in range(n):
        with tunnel(proxy_port, target_port) as s:
            s.sendall(b"x")
            recv_exact(s, 1)


def round_trips(proxy_port, target_port, n, _):
    with tunnel(proxy_port, target_port) as s:
        msg = os.urandom(64)
        for _ in range(n):
            s.sendall(msg)
            recv_exact(s, 64)


def datagrams(in_flight):
    """Round trips of 64-byte datagrams, `in_flight` sent before the answers
    are read."""
    def work(proxy_port, _, n, echo):
        ctrl = socket.create_connection(("127.0.0.1", proxy_port), timeout=TIMEOUT)
        with ctrl, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
            c.bind(("127.0.0.1", 0))
            c.settimeout(TIMEOUT)
            ctrl.sendall(b"\x05\x01\x00" + b"\x05\x03\x00\x01" + socket.inet_aton("127.0.0.1") +
                         c.getsockname()[1].to_bytes(2, "big"))
            if recv_exact(ctrl, 2) != b"\x05\x00":
                raise RuntimeError("method refused")
            reply = recv_exact(ctrl, 10)
            if reply[1] != 0:
                raise RuntimeError(f"UDP ASSOCIATE failed: {reply[1]}")
            relay = (socket.inet_ntoa(reply[4:8]), int.from_bytes(reply[8:10], "big"))
            datagram = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + \
                echo.udp.port.to_bytes(2, "big") + os.urandom(64)
            for _ in range(n // in_flight):
                for _ in range(in_flight):
                    c.sendto(datagram, relay)
                for _ in range(in_flight):
                    c.recv(2048)
    return work


def counted(server, work, n, echo):
    """{syscall: calls} of one run of the server doing `work` n times."""
    port = free_port()
    with tempfile.NamedTemporaryFile(suffix=".strace") as out:
        proc = subprocess.Popen(["strace", "-f", "-c", "-o", out.name, server, str(port)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_listening(port)
            work(port, echo.port, n, echo)
        finally:
            # The server stops on SIGTERM; strace then ends with it.
            for pid in open(f"/proc/{proc.pid}/task/{proc.pid}/children").read().split():
                os.kill(int(pid), signal.SIGTERM)
            proc.wait(timeout=TIMEOUT)
        calls = {}
        for line in open(out.name):
            f = line.split()
            # seconds usecs/call calls [errors] name
            if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
                calls[f[-1]] = int(f[3])
        return calls


def per_unit(server, work, few, many, echo):
    a = counted(server, work, few, echo)
    b = counted(server, work, many, echo)
    return {k: (b.get(k, 0) - a.get(k, 0)) / (many - few) for k in set(a) | set(b)}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sessions", type=int, default=400)
    p.add_argument("--round-trips", type=int, default=2000)
    p.add_argument("--datagrams", type=int, default=3200)
    p.add_argument("servers", nargs="+")
    a = p.parse_args()
    echo = Echo()
    echo.udp = UDPEcho()
    units = [("session", sessions, a.sessions), ("round trip", round_trips, a.round_trips),
             ("datagram, 1 in flight", datagrams(1), a.datagrams),
             ("datagram, 32 in flight", datagrams(32), a.datagrams)]
    for server in a.servers:
        for name, work, many in units:
            per = per_unit(server, work, many // 5, many, echo)
            shown = sorted(((v, k) for k, v in per.items() if abs(v) >= 0.05), reverse=True)
            total = sum(v for v, _ in shown)
            print(f"{server}: {total:.1f} system calls per {name}: " +
                  ", ".join(f"{k} {v:.2f}" for v, k in shown))
    return 0


if __name__ == "__main__":
    sys.exit(main())
