#!/usr/bin/env python3
"""Memory of the UDP relay: VmRSS per idle association and per exchange.

Starts `SERVER PORT` (several servers may be named, each is measured in
turn, so an old and a new build compare in one run); a fresh server for
each of the two measurements, so that neither reuses memory the other
freed:
  1. opens N control connections that each ask for UDP ASSOCIATE and stay
     idle: (VmRSS after - before) / N is the memory per idle association;
  2. through one association, sends one datagram to each of M destinations
     (127.0.x.y on one port, a silent socket receiving for all of them), so
     the server holds M exchanges: (VmRSS after - before) / M per exchange,
     and the outbound sockets it opened for them.
--server-arg passes an argument to every server after its PORT (e.g.
--server-arg=--udp-nat --server-arg=full-cone: one socket for all M
destinations, so the figures are per client rather than per exchange).
Loopback only; every socket operation has a timeout.

usage: udp_memory.py [--associations N] [--exchanges M] [--server-arg ARG]... SERVER [SERVER...]
"""
import argparse
import os
import resource
import socket
import subprocess
import sys
import time

from benchlib import TIMEOUT, free_port, recv_exact, wait_listening


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def sockets(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except FileNotFoundError:
            pass
    return n


def settled_rss(pid, hold=1.0):
    time.sleep(hold)
    return rss_kib(pid)


def associate(port, client_port=0):
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.sendall(b"\x05\x01\x00")
    assert recv_exact(s, 2) == b"\x05\x00"
    s.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00" + client_port.to_bytes(2, "big"))
    reply = recv_exact(s, 10)
    assert reply[:2] == b"\x05\x00", reply
    return s


def measure(server, args, n_assoc, n_exchanges, phase):
    port = free_port()
    proc = subprocess.Popen([server, str(port), *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port)
        pid = proc.pid
        # Warm-up: one association with one exchange, so that what the server
        # makes once (threads' buffers, lookup pool) is in the baseline.
        warm_client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        warm_client.bind(("127.0.0.1", 0))
        warm_client.settimeout(TIMEOUT)
        echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        echo.bind(("127.0.0.1", 0))
        echo.settimeout(TIMEOUT)
        warm = associate(port)
        hdr = b"\x00\x00\x00\x01\x7f\x00\x00\x01" + echo.getsockname()[1].to_bytes(2, "big")
        warm_client.sendto(hdr + b"w", ("127.0.0.1", port))
        echo.recvfrom(100)
        warm.close()

        if phase == "associations":
            before = settled_rss(pid)
            conns = [associate(port) for _ in range(n_assoc)]
            after = settled_rss(pid)
            for c in conns:
                c.close()
            return before, after, (after - before) / n_assoc

        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        sink.bind(("0.0.0.0", 0))
        sink.settimeout(TIMEOUT)
        sink_port = sink.getsockname()[1]
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        client.bind(("127.0.0.1", 0))
        ctl = associate(port, client.getsockname()[1])
        base_sockets = sockets(pid)
        before_ex = settled_rss(pid)
        for i in range(n_exchanges):
            ip = bytes([127, 0, 1 + i // 250, 1 + i % 250])
            client.sendto(b"\x00\x00\x00\x01" + ip + sink_port.to_bytes(2, "big") + b"x", ("127.0.0.1", port))
            if i % 50 == 49:
                time.sleep(0.01)  # let the server keep up; nothing may be dropped
        # Every destination reached: whatever sockets it takes are open.
        reached = 0
        try:
            while reached < n_exchanges:
                sink.recv(100)
                reached += 1
        except socket.timeout:
            pass
        made = sockets(pid) - base_sockets
        after_ex = settled_rss(pid)
        per_exchange = (after_ex - before_ex) / max(made, 1)
        ctl.close()
        return made, reached, before_ex, after_ex, per_exchange
    finally:
        proc.terminate()
        proc.wait(timeout=TIMEOUT)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--associations", type=int, default=2000)
    ap.add_argument("--exchanges", type=int, default=1000)
    ap.add_argument("--server-arg", action="append", default=[])
    ap.add_argument("servers", nargs="+")
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for server in a.servers:
        b, af, pa = measure(server, a.server_arg, a.associations, a.exchanges, "associations")
        made, reached, bx, ax, px = measure(server, a.server_arg, a.associations, a.exchanges, "exchanges")
        print(f"{server} {' '.join(a.server_arg)}")
        print(f"  {a.associations} idle associations: VmRSS {b} -> {af} KiB, {pa:.2f} KiB per association")
        print(f"  one association to {reached} destinations: {made} outbound sockets, VmRSS {bx} -> {ax} KiB "
              f"({ax - bx} KiB), {px:.2f} KiB per socket")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
