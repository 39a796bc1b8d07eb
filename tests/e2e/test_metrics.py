"""The counters at GET /metrics, scraped while real traffic passes."""
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

import socks
from conftest import IO_TIMEOUT, UNDER_WINE, free_port


def scrape(port, path="/metrics"):
    """(status, body) of one GET."""
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        data = socks.recv_all(s)
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), body.decode()


def samples(body):
    """{"name{labels}": value} of a Prometheus text page."""
    out = {}
    for line in body.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def wait_samples(port, want):
    """Scrapes until every sample in want has its value; gives the last."""
    deadline = time.monotonic() + IO_TIMEOUT
    while True:
        got = samples(scrape(port)[1])
        if all(got.get(k) == v for k, v in want.items()) or time.monotonic() > deadline:
            return got
        time.sleep(0.02)


@pytest.fixture
def metered(start_server):
    """A server with --metrics on a port of its own; (server, metrics port)."""
    port = free_port()
    server = start_server(["--metrics", str(port)])
    server.settle()
    return server, port


def test_connect_bytes_and_outcome_move_with_a_transfer(metered, echo_server):
    server, port = metered
    size = 3 * 1024 * 1024
    data = os.urandom(size)
    tunnel, reply = socks.open_tunnel(("127.0.0.1", server.port), *echo_server.addr)
    with tunnel:
        assert reply.rep == socks.REP_SUCCESS
        sender = threading.Thread(target=tunnel.sendall, args=(data,), daemon=True)
        sender.start()
        assert socks.recv_exact(tunnel, size) == data
        sender.join(timeout=IO_TIMEOUT)
        # Scraped while the relay is still open: every byte is counted. A
        # byte is counted once its write has come back on the relay's
        # thread, which may be just after the client has read it.
        during = wait_samples(port, {'socks5_relay_bytes_total{direction="client_to_target"}': size,
                                     'socks5_relay_bytes_total{direction="target_to_client"}': size})
        assert during["socks5_connections_active"] == 1
        assert during['socks5_relay_bytes_total{direction="client_to_target"}'] == size
        assert during['socks5_relay_bytes_total{direction="target_to_client"}'] == size
        assert during['socks5_connections_closed_total{outcome="ok"}'] == 0
    after = wait_samples(port, {'socks5_connections_closed_total{outcome="ok"}': 1,
                                "socks5_connections_active": 0})
    assert after['socks5_connections_closed_total{outcome="ok"}'] == 1
    assert after["socks5_connections_active"] == 0
    # The probe of the start-up check and the tunnel.
    assert after["socks5_connections_accepted_total"] == 2
    assert after["socks5_draining"] == 0

    if not UNDER_WINE:
        os.kill(server.pid(), signal.SIGUSR1)
        line = server.wait_log_text("counters: ")
        assert f"relay bytes client_to_target={size} target_to_client={size}" in line


def test_other_paths_get_404(metered):
    _, port = metered
    assert scrape(port, "/metrics?x=1")[0] == 200
    for path in ("/", "/metrics/x", "/favicon.ico"):
        assert scrape(port, path)[0] == 404, path


@pytest.mark.parametrize("options, outcome, reason", [
    ([], "dial_refused", "refused"),                      # nothing listens on the port
    (["--deny-target", "loopback"], "denied", None),      # a policy's refusal is no dial failure
])
def test_dial_failures_by_reason(start_server, options, outcome, reason):
    port = free_port()
    server = start_server(["--metrics", str(port), *options])
    closed = free_port()
    tunnel, reply = socks.open_tunnel(("127.0.0.1", server.port), "127.0.0.1", closed)
    tunnel.close()
    assert reply.rep != socks.REP_SUCCESS
    got = wait_samples(port, {f'socks5_connections_closed_total{{outcome="{outcome}"}}': 1})
    assert got[f'socks5_connections_closed_total{{outcome="{outcome}"}}'] == 1
    failures = {k: v for k, v in got.items() if k.startswith("socks5_dial_failures_total") and v}
    assert failures == ({f'socks5_dial_failures_total{{reason="{reason}"}}': 1} if reason else {}), failures


def client_and_stranger():
    """Two UDP sockets on loopback: the client an association is for, and a
    sender on another port that it does not cover."""
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.settimeout(IO_TIMEOUT)
    client.bind(("127.0.0.1", 0))
    stranger.bind(("127.0.0.1", 0))
    return client, stranger


def test_udp_datagrams_and_drops(metered, udp_target):
    server, port = metered
    target = udp_target()
    client, stranger = client_and_stranger()
    control = socks.connect(("127.0.0.1", server.port))
    with control, client, stranger:
        assert socks.greet(control) == socks.METHOD_NONE
        reply = socks.request(control, socks.CMD_UDP, "127.0.0.1", client.getsockname()[1])
        assert reply.rep == socks.REP_SUCCESS
        relay = ("127.0.0.1", reply.port)
        payloads = [b"a" * 10, b"b" * 200, b"c" * 1000]
        for p in payloads:
            client.sendto(socks.udp_header("127.0.0.1", target.port) + p, relay)
            client.recv(65535)
        # Not the associated port: dropped.
        stranger.sendto(socks.udp_header("127.0.0.1", target.port) + b"x", relay)
        total = sum(map(len, payloads))
        got = wait_samples(port, {'socks5_udp_datagrams_dropped_total{reason="not_associated"}': 1})
        assert got["socks5_udp_associations_active"] == 1
        assert got["socks5_udp_exchanges_active"] == 1
        assert got['socks5_udp_datagrams_total{direction="client_to_target"}'] == 3
        assert got['socks5_udp_datagrams_total{direction="target_to_client"}'] == 3
        assert got['socks5_udp_bytes_total{direction="client_to_target"}'] == total
        assert got['socks5_udp_bytes_total{direction="target_to_client"}'] == total
        assert got['socks5_udp_datagrams_dropped_total{reason="not_associated"}'] == 1
    got = wait_samples(port, {"socks5_udp_associations_active": 0})
    assert got["socks5_udp_associations_active"] == 0


@pytest.mark.skipif(not shutil.which("promtool"), reason="promtool (Debian's prometheus package) is not installed")
def test_page_with_every_series_passes_promtool(start_server, echo_server, udp_target, tmp_path):
    """The page as Prometheus's own checker reads it, with every family
    present and moved: per-user figures under names that need escaping, a
    cone mode's mappings, lookups, datagram drops, a refused login."""
    users = tmp_path / "users"
    names = ["alice", 'b"o\\b', "zo\u00eb"]
    users.write_text("".join(f"{n}:pw-{i}\n" for i, n in enumerate(names)), encoding="utf-8")
    os.chmod(users, 0o600)
    port = free_port()
    server = start_server(["--users", str(users), "--udp-nat", "port-restricted", "--metrics", str(port)])
    # A CONNECT by name (a lookup) for each user.
    for i, name in enumerate(names):
        tunnel, reply = socks.open_tunnel(("127.0.0.1", server.port), "localhost", echo_server.addr[1],
                                          auth=(name, f"pw-{i}"))
        with tunnel:
            assert reply.rep == socks.REP_SUCCESS, name
    # A refused login.
    with pytest.raises(AssertionError, match="credentials refused"):
        socks.open_tunnel(("127.0.0.1", server.port), *echo_server.addr, auth=("alice", "wrong"))
    # A UDP association: one datagram answered, one from a stranger dropped.
    target = udp_target()
    client, stranger = client_and_stranger()
    control = socks.connect(("127.0.0.1", server.port))
    with control, client, stranger:
        assert socks.greet(control, (socks.METHOD_USERPASS,)) == socks.METHOD_USERPASS
        assert socks.userpass(control, "alice", "pw-0") == 0
        reply = socks.request(control, socks.CMD_UDP, "127.0.0.1", client.getsockname()[1])
        assert reply.rep == socks.REP_SUCCESS
        relay = ("127.0.0.1", reply.port)
        client.sendto(socks.udp_header("127.0.0.1", target.port) + b"ping", relay)
        client.recv(65535)
        stranger.sendto(socks.udp_header("127.0.0.1", target.port) + b"x", relay)
        got = wait_samples(port, {'socks5_udp_datagrams_dropped_total{reason="not_associated"}': 1})
        assert got["socks5_udp_mappings_active"] == 1, got
        status, body = scrape(port)
    assert status == 200
    for family in ("socks5_user_sessions_total", "socks5_udp_mappings_active", "socks5_udp_senders_remembered",
                   "socks5_lookups_total", "socks5_lookups_in_flight", "socks5_udp_datagrams_dropped_total"):
        assert f"\n{family}" in body, family
    assert 'user="b\\"o\\\\b"' in body and 'user="zo\u00eb"' in body, body
    page = tmp_path / "page.txt"
    page.write_text(body, encoding="utf-8")
    r = subprocess.run(["promtool", "check", "metrics"], stdin=page.open("rb"), capture_output=True, timeout=60)
    assert r.returncode == 0, (r.stdout + r.stderr).decode("utf-8", "replace")
