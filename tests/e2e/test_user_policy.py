"""Per-user rules from [user.NAME] sections of the configuration file, with
the real program and real clients (curl, PySocks, raw SOCKS bytes)."""
import os
import signal
import socket
import threading
import time

import pytest

import socks
from conftest import IO_TIMEOUT, UNDER_WINE, free_port, hello_http_handler
from test_accounts import curl, write_users
from test_metrics import samples, scrape, wait_samples

pysocks = socks.pysocks()

REP_NOT_ALLOWED = 2
USERS = "alice:pw-a\nbob:pw-b\ncarol:pw-c\ndave:pw-d\nerin:pw-e\n"


def write_config(path, text):
    path.write_text(text)
    return str(path)


def connect_reply(proxy_port, user, host, port):
    """The reply a CONNECT to host:port gets for `user`; the tunnel is closed."""
    s, reply = socks.open_tunnel(("127.0.0.1", proxy_port), host, port, auth=(user, "pw-" + user[0]))
    s.close()
    return reply.rep


def pysocks_get(proxy_port, user, host, port):
    """The hello page through PySocks, or None when the CONNECT was refused."""
    s = pysocks.socksocket(socket.AF_INET, socket.SOCK_STREAM)
    s.set_proxy(pysocks.SOCKS5, "127.0.0.1", proxy_port, username=user, password="pw-" + user[0])
    s.settimeout(IO_TIMEOUT)
    try:
        try:
            s.connect((host, port))
        except pysocks.GeneralProxyError as e:
            assert "not allowed" in str(e).lower(), e
            return None
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        return socks.recv_all(s)
    finally:
        s.close()


@pytest.fixture
def targets(target_server):
    """Hello pages on 127.0.0.1, 127.0.0.2 and 127.0.0.3."""
    return {host: target_server(hello_http_handler, host) for host in ("127.0.0.1", "127.0.0.2", "127.0.0.3")}


def sections(t, dave=""):
    return (
        'deny-target = ["127.0.0.3"]\n'
        "[user.alice]\n"
        'allow-target = ["127.0.0.2", "127.0.0.3"]\n'
        "[user.bob]\n"
        f'deny-target = ["127.0.0.1:{t["127.0.0.1"].port}"]\n'
        "[user.carol]\n"
        'outbound = ["127.0.0.2"]\n'
        "[user.dave]\n"
        "udp = false\n"
        f"{dave}"
        "[user.erin]\n"
        "max-sessions = 1\n"
    )


# (user, target host, whether the CONNECT is served)
CONNECT_CASES = [
    ("alice", "127.0.0.2", True),    # her allow list
    ("alice", "127.0.0.1", False),   # outside her allow list
    ("alice", "127.0.0.3", False),   # on her allow list, but the server denies it: the server wins
    ("bob", "127.0.0.1", False),     # his deny rule
    ("bob", "127.0.0.2", True),
    ("dave", "127.0.0.1", True),     # no target rules of his own
]


def test_user_rules_table_with_curl_and_pysocks(start_server, targets, tmp_path):
    users = write_users(tmp_path / "users", USERS)
    config = write_config(tmp_path / "config", sections(targets))
    metrics_port = free_port()
    server = start_server(["--config", config, "--users", users, "--access-log", "--metrics", str(metrics_port)])
    for user, host, served in CONNECT_CASES:
        port = targets[host].port
        r = curl(server.port, targets[host], user, "pw-" + user[0]) if host == "127.0.0.1" else None
        page = pysocks_get(server.port, user, host, port)
        rep = connect_reply(server.port, user, host, port)
        assert (page is not None and page.endswith(b"hello\n")) == served, (user, host, page)
        assert rep == (socks.REP_SUCCESS if served else REP_NOT_ALLOWED), (user, host, rep)
        if r is not None:
            assert (r.returncode == 0 and r.stdout == b"hello\n") == served, (user, host, r.stderr)
    server.wait_log_text('user="alice" command=connect target="127.0.0.3')
    assert "result=denied" in [ln for ln in server.log() if 'user="alice"' in ln and "127.0.0.3" in ln][0]

    # The user's figures: every one of alice's sessions, and the bytes of the
    # pages she got.
    alice = sum(2 + (host == "127.0.0.1") for user, host, _ in CONNECT_CASES if user == "alice")
    got = wait_samples(metrics_port, {'socks5_user_sessions_total{user="alice"}': alice})
    assert got['socks5_user_sessions_total{user="alice"}'] == alice
    assert got['socks5_user_bytes_total{user="alice",direction="target_to_client"}'] > 0
    assert got['socks5_user_sessions_active{user="erin"}'] == 0


def test_user_outbound_address_is_what_the_target_sees(start_server, targets, tmp_path):
    users = write_users(tmp_path / "users", USERS)
    server = start_server(["--config", write_config(tmp_path / "config", sections(targets)), "--users", users])
    http = targets["127.0.0.1"]
    r = curl(server.port, http, "carol", "pw-c")
    assert r.returncode == 0, r.stderr
    assert http.wait_peers(1)[0][0] == "127.0.0.2"
    # Another user leaves from the system's choice.
    assert connect_reply(server.port, "dave", "127.0.0.1", http.port) == socks.REP_SUCCESS
    assert http.wait_peers(2)[1][0] == "127.0.0.1"


def test_user_without_udp_is_refused_an_association(start_server, targets, tmp_path):
    users = write_users(tmp_path / "users", USERS)
    server = start_server(["--config", write_config(tmp_path / "config", sections(targets)), "--users", users,
                           "--access-log"])
    for user, rep in (("dave", REP_NOT_ALLOWED), ("bob", socks.REP_SUCCESS)):
        with socks.connect(("127.0.0.1", server.port)) as s:
            assert socks.greet(s, (socks.METHOD_USERPASS,)) == socks.METHOD_USERPASS
            assert socks.userpass(s, user, "pw-" + user[0]) == 0
            assert socks.request(s, socks.CMD_UDP, "0.0.0.0", 0).rep == rep, user
    server.wait_log_text('user="dave" command=udp-associate')


def test_session_cap_counts_connects_and_associations(start_server, targets, tmp_path):
    users = write_users(tmp_path / "users", USERS)
    server = start_server(["--config", write_config(tmp_path / "config", sections(targets)), "--users", users,
                           "--access-log"])
    http = targets["127.0.0.1"]
    held, reply = socks.open_tunnel(("127.0.0.1", server.port), "127.0.0.1", http.port, auth=("erin", "pw-e"))
    assert reply.rep == socks.REP_SUCCESS
    try:
        # A second CONNECT, and an association, while one session is open.
        assert connect_reply(server.port, "erin", "127.0.0.1", http.port) == REP_NOT_ALLOWED
        with socks.connect(("127.0.0.1", server.port)) as s:
            socks.greet(s, (socks.METHOD_USERPASS,))
            assert socks.userpass(s, "erin", "pw-e") == 0
            assert socks.request(s, socks.CMD_UDP, "0.0.0.0", 0).rep == REP_NOT_ALLOWED
        # Another user is not held by erin's cap.
        assert connect_reply(server.port, "dave", "127.0.0.1", http.port) == socks.REP_SUCCESS
        assert len(server.wait_log_count('user="erin" command=connect', 1)) >= 1
        lines = server.wait_log_count("result=over_user_limit", 2)
        assert all('user="erin"' in ln for ln in lines), lines
    finally:
        held.close()
    # Once the first has ended its place is free again.
    deadline = time.monotonic() + IO_TIMEOUT
    while connect_reply(server.port, "erin", "127.0.0.1", http.port) != socks.REP_SUCCESS:
        assert time.monotonic() < deadline, "erin's place was never freed"
        time.sleep(0.05)


@pytest.mark.skipif(UNDER_WINE, reason="reload is SIGHUP, which Windows does not have")
def test_reload_changes_a_section(start_server, targets, tmp_path):
    users = write_users(tmp_path / "users", USERS)
    config = tmp_path / "config"
    write_config(config, sections(targets))
    server = start_server(["--config", str(config), "--users", users])
    http = targets["127.0.0.1"]
    assert connect_reply(server.port, "dave", "127.0.0.1", http.port) == socks.REP_SUCCESS
    # A key that comes after a section is the section's: dave's now.
    write_config(config, sections(targets, dave='deny-target = ["loopback"]\n'))
    os.kill(server.pid(), signal.SIGHUP)
    server.wait_log_text("SIGHUP: settings reloaded")
    assert connect_reply(server.port, "dave", "127.0.0.1", http.port) == REP_NOT_ALLOWED
    assert connect_reply(server.port, "bob", "127.0.0.2", targets["127.0.0.2"].port) == socks.REP_SUCCESS

    # A section for a user the file does not have: the reload is refused and
    # the rules in place stay.
    write_config(config, sections(targets) + "[user.zoe]\nudp = false\n")
    os.kill(server.pid(), signal.SIGHUP)
    server.wait_log_text("users file")
    assert connect_reply(server.port, "dave", "127.0.0.1", http.port) == REP_NOT_ALLOWED


# --- rate ---------------------------------------------------------------------

RATE = 256 * 1024
# What may pass before the bucket makes a sender wait: a tenth of a second's
# worth, and one slice a sender reserves ahead.
AHEAD = RATE // 10 + RATE // 50


def bulk_handler(size):
    def handle(conn):
        want = int(conn.recv(64))
        assert want <= size
        chunk = b"x" * 65536
        left = want
        while left:
            n = min(left, len(chunk))
            conn.sendall(chunk[:n])
            left -= n
    return handle


def timed_download(proxy_port, target, user, size, results, index, ready):
    s, reply = socks.open_tunnel(("127.0.0.1", proxy_port), *target.addr, auth=(user, "pw-" + user[0]), timeout=30)
    assert reply.rep == socks.REP_SUCCESS
    with s:
        # Every session asks at once, so that they run side by side.
        ready.wait(timeout=IO_TIMEOUT)
        start = time.monotonic()
        s.sendall(str(size).encode())
        got = 0
        while got < size:
            data = s.recv(65536)
            assert data, f"ended after {got} bytes"
            got += len(data)
    results[index] = time.monotonic() - start


@pytest.mark.parametrize("sessions", [1, 2])
def test_rate_holds_a_users_sessions_together_to_it(start_server, target_server, tmp_path, sessions):
    total = 3 * RATE
    users = write_users(tmp_path / "users", USERS)
    config = write_config(tmp_path / "config", f'[user.alice]\nrate = "{RATE // 1024}K"\n')
    server = start_server(["--config", config, "--users", users])
    target = target_server(bulk_handler(total))
    results = [None] * sessions
    ready = threading.Barrier(sessions)
    threads = [threading.Thread(target=timed_download,
                                args=(server.port, target, "alice", total // sessions, results, i, ready))
               for i in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert all(r is not None for r in results), results
    # Only lower bounds: the sessions share one rate, so together they take
    # at least what the whole takes at that rate; and they share it evenly,
    # so neither is done long before the other (a session that took the
    # whole rate would be done in half the time).
    assert max(results) >= (total - AHEAD * sessions) / RATE, results
    assert min(results) >= 0.75 * total / RATE, results


# --- UDP datagrams under a user's rules --------------------------------------

def associate(proxy_port, user):
    """(control connection, relay address) of an association for `user`."""
    ctrl = socks.connect(("127.0.0.1", proxy_port))
    assert socks.greet(ctrl, (socks.METHOD_USERPASS,)) == socks.METHOD_USERPASS
    assert socks.userpass(ctrl, user, "pw-" + user[0]) == 0
    reply = socks.request(ctrl, socks.CMD_UDP, "0.0.0.0", 0)
    assert reply.rep == socks.REP_SUCCESS
    return ctrl, (reply.host, reply.port)


def wait_sample_at_least(port, key, least):
    deadline = time.monotonic() + IO_TIMEOUT
    while True:
        got = samples(scrape(port)[1]).get(key, 0)
        if got >= least:
            return got
        assert time.monotonic() < deadline, f"{key} stayed at {got}"
        time.sleep(0.05)


# Both ways datagrams leave: a socket per destination, and one mapping for all.
NAT_MODES = pytest.mark.parametrize("nat", [
    "symmetric",
    pytest.param("full-cone", marks=pytest.mark.skipif(UNDER_WINE, reason="the cone modes are tested on Linux")),
])


@NAT_MODES
def test_udp_datagrams_follow_the_users_targets_and_outbound(start_server, udp_target, tmp_path, nat):
    users = write_users(tmp_path / "users", "frank:pw-f\n")
    config = write_config(tmp_path / "config",
                          '[user.frank]\ndeny-target = ["127.0.0.3"]\noutbound = ["127.0.0.2"]\n')
    metrics_port = free_port()
    server = start_server(["--config", config, "--users", users, "--metrics", str(metrics_port), "--udp-nat", nat])
    denied, allowed = udp_target("127.0.0.3"), udp_target("127.0.0.1")
    ctrl, relay = associate(server.port, "frank")
    with ctrl, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
        c.settimeout(IO_TIMEOUT)
        c.sendto(socks.udp_header("127.0.0.3", denied.port) + b"no", relay)
        wait_sample_at_least(metrics_port, 'socks5_udp_datagrams_dropped_total{reason="denied"}', 1)
        c.sendto(socks.udp_header("127.0.0.1", allowed.port) + b"yes", relay)
        payload, sender = allowed.wait_received(1)[0]
        assert payload == b"yes"
        if not UNDER_WINE:  # under Wine datagrams do not leave from the bound address
            assert sender[0] == "127.0.0.2", "the datagram did not leave from the user's outbound address"
        assert denied.received() == []


@NAT_MODES
def test_udp_datagrams_over_the_users_rate_are_dropped_and_counted(start_server, udp_target, tmp_path, nat):
    users = write_users(tmp_path / "users", "frank:pw-f\n")
    # 1 KiB a second: the idle bucket holds one slice (1500 bytes), so of
    # five 1000-byte datagrams sent together at most two go through.
    config = write_config(tmp_path / "config", '[user.frank]\nrate = "1K"\n')
    metrics_port = free_port()
    server = start_server(["--config", config, "--users", users, "--metrics", str(metrics_port), "--udp-nat", nat])
    target = udp_target("127.0.0.1", answer=lambda payload: None)
    ctrl, relay = associate(server.port, "frank")
    with ctrl, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
        for i in range(5):
            c.sendto(socks.udp_header("127.0.0.1", target.port) + bytes([i]) * 1000, relay)
        wait_sample_at_least(metrics_port, 'socks5_udp_datagrams_dropped_total{reason="over_rate"}', 1)
        assert len(target.wait_received(1)) >= 1, "the first datagram fits the bucket"


def test_a_client_address_another_users_association_holds_is_refused(start_server, tmp_path):
    # Datagrams carry no user: a second user asking for the same client
    # address (any port of 127.0.0.1) would have its datagrams relayed under
    # the first user's rules.
    users = write_users(tmp_path / "users", USERS)
    config = write_config(tmp_path / "config", "[user.dave]\nudp = true\n")
    server = start_server(["--config", config, "--users", users])
    first, _ = associate(server.port, "dave")
    with first:
        again, _ = associate(server.port, "dave")  # the same user may share it
        again.close()
        with socks.connect(("127.0.0.1", server.port)) as s:
            socks.greet(s, (socks.METHOD_USERPASS,))
            assert socks.userpass(s, "bob", "pw-b") == 0
            assert socks.request(s, socks.CMD_UDP, "0.0.0.0", 0).rep == REP_NOT_ALLOWED
    # Once the first user's association has ended, the address is free.
    deadline = time.monotonic() + IO_TIMEOUT
    while True:
        with socks.connect(("127.0.0.1", server.port)) as s:
            socks.greet(s, (socks.METHOD_USERPASS,))
            assert socks.userpass(s, "bob", "pw-b") == 0
            if socks.request(s, socks.CMD_UDP, "0.0.0.0", 0).rep == socks.REP_SUCCESS:
                break
        assert time.monotonic() < deadline, "the address stayed held"
        time.sleep(0.05)
