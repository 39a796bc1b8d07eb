"""UDP through the relay with real SOCKS5 clients, as users run them:
PySocks' UDP socket and the Node.js `socks` package's associate command."""
import ipaddress
import json
import os
import shutil
import socket
import subprocess

import pytest

import socks as raw_socks
from conftest import IO_TIMEOUT, wine_ignores_source_address

# PySocks' module is also named `socks`; the raw helper loads it by path.
pysocks = raw_socks.pysocks()

CLIENTS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "clients")


@pytest.fixture
def bounded_sockets():
    """PySocks opens its control connection with a plain socket: give every
    socket a timeout for the test."""
    old = socket.getdefaulttimeout()
    socket.setdefaulttimeout(IO_TIMEOUT)
    yield
    socket.setdefaulttimeout(old)


@pytest.mark.parametrize("proxy_host, dest", [
    ("127.0.0.1", "127.0.0.1"),
    ("127.0.0.1", "localhost"),
    # PySocks sends to the proxy's host and only hears answers from there
    pytest.param("127.0.0.2", "127.0.0.1", marks=wine_ignores_source_address),
])
def test_pysocks_udp_socket(server, udp_target, bounded_sockets, proxy_host, dest):
    target = udp_target()
    s = pysocks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
    s.set_proxy(pysocks.SOCKS5, proxy_host, server.port)
    s.settimeout(IO_TIMEOUT)
    try:
        s.bind(("127.0.0.1", 0))
        for payload in (b"one", b"three" * 100):
            s.sendto(payload, (dest, target.port))
            data, (host, port) = s.recvfrom(65535)
            if isinstance(host, bytes):  # PySocks gives a name as bytes
                host = host.decode()
            assert (data, host, port) == (payload, dest, target.port)
    finally:
        s.close()
    assert [p for p, _ in target.received()] == [b"one", b"three" * 100]


@pytest.fixture(scope="module")
def node_client():
    """The Node.js client script, with its pinned `socks` package installed."""
    node = shutil.which("node")
    npm = shutil.which("npm")
    if not node or not npm:
        pytest.skip("node and npm are not installed: the Node.js `socks` client cannot run")
    done = subprocess.run([npm, "install", "--no-audit", "--no-fund"], cwd=CLIENTS_DIR, capture_output=True,
                          text=True, timeout=600, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, f"npm install failed:\n{done.stdout}\n{done.stderr}"
    return [node, os.path.join(CLIENTS_DIR, "udp_associate.js")]


@pytest.mark.parametrize("proxy_host, target_host, dest", [
    ("127.0.0.1", "127.0.0.1", "127.0.0.1"),
    ("127.0.0.1", "127.0.0.1", "localhost"),
    ("::1", "::1", "::1"),
    pytest.param("127.0.0.2", "127.0.0.1", "127.0.0.1", marks=wine_ignores_source_address),
])
def test_node_socks_associate(server, udp_target, node_client, proxy_host, target_host, dest):
    target = udp_target(target_host)
    payloads = ["hello", "second datagram", "x" * 1000]
    done = subprocess.run(node_client + [proxy_host, str(server.port), dest, str(target.port), *payloads],
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, f"node client failed:\n{done.stderr}\nserver log: {server.log()}"
    results = json.loads(done.stdout)
    assert [r["data"] for r in results] == payloads
    def addr(a):  # the package writes IPv6 addresses in full
        try:
            return str(ipaddress.ip_address(a["host"])), a["port"]
        except ValueError:
            return a["host"], a["port"]

    for r in results:
        assert addr(r["relay"]) == (proxy_host, server.port)
        assert addr(r["from"]) == addr(r["relay"])
        assert r["frameNumber"] == 0
        assert addr(r["remoteHost"]) == (dest, target.port)
    assert [p.decode() for p, _ in target.received()] == payloads
