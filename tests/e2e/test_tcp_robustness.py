"""The server under bad input and out of descriptors: it keeps serving, and
what abandoned sessions held is given back."""
import os
import re
import shutil
import socket
import struct
import sys
import time

import pytest

import socks
from conftest import IO_TIMEOUT, ServerProcess, fd_targets, free_port, server_command, socket_inodes

H = bytes.fromhex

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux") or bool(os.environ.get("SOCKS5_SERVER_CMD")),
                                reason="reads /proc of a native server process")


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def tcp_connection_fds(pid):
    """How many of the process's descriptors are TCP connections (sockets
    in /proc/net/tcp{,6} that are not listening)."""
    inodes = socket_inodes(pid)
    connected = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for row in f:
                cols = row.split()
                if cols[3] != "0A":  # 0A: LISTEN
                    connected.add(cols[9])
    return len(inodes & connected)


def wait_until(predicate, timeout=IO_TIMEOUT):
    """Polls predicate until it holds or the time is up; gives its last value."""
    deadline = time.monotonic() + timeout
    value = predicate()
    while not value and time.monotonic() < deadline:
        time.sleep(0.05)
        value = predicate()
    return value


def good_connect(port, echo_server):
    s, reply = socks.open_tunnel(("127.0.0.1", port), *echo_server.addr)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        s.sendall(b"still serving")
        assert socks.recv_exact(s, 13) == b"still serving"


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


@linux_only
def test_out_of_descriptors_is_survived(echo_server):
    if not shutil.which("prlimit"):
        pytest.skip("prlimit is not installed")
    port = free_port()
    # The program raises its soft limit to the hard one, so lower the hard
    # one. The connection cap would keep the server clear of the limit, so it
    # is set above what the descriptors allow: accept itself runs out.
    srv = ServerProcess(["prlimit", "--nofile=64:64", "--", os.environ["SOCKS5_TEST_SERVER"], "--port", str(port),
                         "--max-connections", "100000"], port)
    clients = []
    try:
        srv.wait_ready()
        since = srv.settle()
        for _ in range(80):
            clients.append(socks.connect(("127.0.0.1", port)))
        srv.wait_new_log_text("Too many open files", since)
        assert srv.proc.poll() is None
        for c in clients:
            c.close()
        clients.clear()
        # A connection that arrives while descriptors are still short is
        # closed rather than left queued, so wait until they are given back.
        assert wait_until(lambda: tcp_connection_fds(srv.pid()) == 0)
        good_connect(port, echo_server)
        assert srv.proc.poll() is None
    finally:
        for c in clients:
            c.close()
        srv.stop()
    assert not srv.sanitizer_reports(), srv.sanitizer_reports()


@linux_only
def test_abandoned_and_malformed_sessions_give_back_their_descriptors(server, echo_server, target_server):
    pid = server.pid()
    server.settle()
    good_connect(server.port, echo_server)
    # Closes happen on the server's own schedule: wait until it holds no
    # connection, and take what it holds then as its resting count.
    assert wait_until(lambda: tcp_connection_fds(pid) == 0)
    baseline = fd_count(pid)
    proxy = ("127.0.0.1", server.port)
    greeting = socks.greeting_bytes()
    unused = socket.socket()
    unused.bind(("127.0.0.1", 0))   # bound, not listening: connections are refused
    refused_port = unused.getsockname()[1]
    connect_req = socks.request_bytes(socks.CMD_CONNECT, *echo_server.addr)
    # What each abandoned session sends before it goes, closing or resetting.
    stages = [
        b"",
        H("05"),
        greeting,
        greeting + connect_req[:3],
        greeting + connect_req[:7],
        greeting + connect_req,                 # then goes mid-relay
        greeting + connect_req + b"data",
        H("0401"),
        greeting + H("050100027f0000010050"),   # bad address type
        greeting + socks.request_bytes(socks.CMD_BIND, "127.0.0.1", 80),
        greeting + socks.request_bytes(socks.CMD_CONNECT, "127.0.0.1", refused_port),
        greeting + socks.request_bytes(socks.CMD_CONNECT, "no-such-host.invalid", 80),
        os.urandom(4096),
        b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
    ]
    for data in stages:
        for how in ("close", "reset", "half-close"):
            s = socks.connect(proxy)
            try:
                if data:
                    s.sendall(data)
                if how == "reset":
                    reset(s)
                elif how == "half-close":
                    s.shutdown(socket.SHUT_WR)
                    socks.recv_all(s)
            except OSError:
                pass  # the server may have reset it already: bad input ends there
            finally:
                s.close()
    # Silent clients, held until the server has accepted them all.
    silent = [socks.connect(proxy) for _ in range(20)]
    assert wait_until(lambda: tcp_connection_fds(pid) >= 20)
    for s in silent:
        s.close()
    # A relay whose target never speaks, abandoned by its client.
    quiet_target = target_server(lambda conn: conn.recv(1))
    s, reply = socks.open_tunnel(proxy, *quiet_target.addr)
    assert reply.rep == socks.REP_SUCCESS
    reset(s)

    unused.close()
    good_connect(server.port, echo_server)
    assert server.proc.poll() is None
    assert wait_until(lambda: tcp_connection_fds(pid) == 0), tcp_connection_fds(pid)
    # A lookup's DNS socket may still be closing when the last session ends.
    assert wait_until(lambda: fd_count(pid) == baseline), os.listdir(f"/proc/{pid}/fd")


def closed_by_server(sock, timeout=IO_TIMEOUT):
    """Whether the server ended the connection (end of stream or reset)
    within timeout, having sent nothing."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except (socket.timeout, BlockingIOError):
        return False


def ended_connections(socks_list, quiet=1.0):
    """The sockets the server has ended so far: gathered until no more end
    within `quiet` seconds."""
    import select
    ended = []
    pending = list(socks_list)
    while pending:
        readable, _, _ = select.select(pending, [], [], quiet)
        if not readable:
            break
        for s in readable:
            pending.remove(s)
            if closed_by_server(s, 0):
                ended.append(s)
    return ended


@linux_only
def test_silent_clients_beyond_the_cap_are_closed_and_serving_goes_on(echo_server):
    """Under a low descriptor limit, connections beyond the cap are closed at
    once, silent ones under it are closed at the handshake deadline, and a
    client that speaks is served again without the limit ever being hit."""
    if not shutil.which("prlimit"):
        pytest.skip("prlimit is not installed")
    port = free_port()
    srv = ServerProcess(["prlimit", "--nofile=64:64", "--", *server_command(port)], port)
    proxy = ("127.0.0.1", port)
    silent = []
    try:
        srv.wait_ready()
        since = srv.settle()
        silent = [socks.connect(proxy) for _ in range(80)]
        srv.wait_new_log_text("connections open, the most allowed", since)
        # The connections beyond the cap were closed without a word; the
        # others are held for their handshake.
        closed = ended_connections(silent)
        assert 0 < len(closed) < len(silent), len(closed)
        # A client that speaks is served once the silent ones reach their
        # deadline and give their places back.
        deadline = time.monotonic() + 40
        while True:
            try:
                good_connect(port, echo_server)
                break
            except (socks.Closed, ConnectionResetError, BrokenPipeError):
                assert time.monotonic() < deadline, srv.log()[-5:]
                srv.wait_log_count("not completed within", 1, timeout=1)
        assert waited_ms(srv.wait_new_log_text("not completed within", since)) >= 10000
        held = [s for s in silent if s not in closed]
        assert all(closed_by_server(s) for s in held)
        assert srv.proc.poll() is None
        assert not [l for l in srv.log() if "Too many open files" in l]
    finally:
        for s in silent:
            s.close()
        srv.stop()
    assert not srv.sanitizer_reports(), srv.sanitizer_reports()


def waited_ms(line):
    """The time a handshake line says the client was given, in ms."""
    m = re.search(r"not completed within (\d+) ms", line)
    assert m, line
    return int(m.group(1))


@pytest.mark.parametrize("sent", [
    b"",                                    # nothing at all
    H("05"),                                # half a greeting
    H("050100"),                            # a greeting alone
    H("050100") + H("0501000104"),          # a greeting and part of a request
], ids=["silent", "half greeting", "greeting only", "part of a request"])
def test_handshake_deadline_closes_the_connection(start_server, sent):
    srv = start_server(("--handshake-timeout", "300"), test_server=True)
    since = srv.settle()
    with socks.connect(("127.0.0.1", srv.port)) as s:
        if sent:
            s.sendall(sent)
        reply = b""
        if len(sent) >= 3:
            reply = socks.recv_exact(s, 2)
            assert reply == H("0500")
        assert closed_by_server(s)
    line = srv.wait_new_log_text("not completed within", since)
    assert "handshake with 127.0.0.1:" in line
    assert waited_ms(line) >= 300, line
    srv.wait_log_count("not completed within", 1)
    assert len([l for l in srv.log()[since:] if "handshake" in l]) == 1, srv.log()


def test_silent_client_is_closed_at_the_handshake_deadline_counted_from_its_arrival(start_server):
    """The system may hold a connection back until its first bytes (or a
    second); that wait is part of the deadline, not added to it. The bounds
    are loose: the close comes neither before the deadline nor as late as a
    held-back second on top of it."""
    deadline = 3.0
    srv = start_server(("--handshake-timeout", str(int(deadline)), "--access-log"))
    since = srv.settle()
    with socks.connect(("127.0.0.1", srv.port), timeout=deadline + IO_TIMEOUT) as s:
        start = time.monotonic()
        assert closed_by_server(s)
        waited = time.monotonic() - start
    assert deadline - 0.1 <= waited < deadline + 0.8, waited
    # The line says how long the client was given, from its arrival.
    line = srv.wait_new_log_text("not completed within", since)
    told = waited_ms(line)
    assert deadline * 1000 <= told < (deadline + 0.8) * 1000, told
    # The access line's duration counts from the same arrival: never less
    # than the wait its own text tells.
    m = re.search(r" duration=(\d+)\.(\d{3})s", line)
    assert m, line
    assert int(m.group(1)) * 1000 + int(m.group(2)) >= told, line


def test_handshake_deadline_leaves_relays_alone(start_server, echo_server):
    srv = start_server(("--handshake-timeout", "300"), test_server=True)
    since = srv.settle()
    s, reply = socks.open_tunnel(("127.0.0.1", srv.port), *echo_server.addr)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        # A slower client, whose handshake is still open, is closed at the
        # deadline; the relay opened before it keeps relaying after that.
        with socks.connect(("127.0.0.1", srv.port)) as slow:
            assert closed_by_server(slow)
        assert waited_ms(srv.wait_new_log_text("not completed within", since)) >= 300
        s.sendall(b"after the deadline")
        assert socks.recv_exact(s, 18) == b"after the deadline"


def test_connections_over_the_cap_are_closed_and_logged_without_a_flood(echo_server):
    port = free_port()
    srv = ServerProcess([os.environ["SOCKS5_TEST_SERVER"], "--port", str(port), "--max-connections", "2"], port)
    held = []
    try:
        srv.wait_ready()
        since = srv.settle()
        # Two clients that stop after the greeting take both places (their
        # handshakes have ten seconds); the method the server answers shows
        # each one was admitted. Every further connection is closed at once.
        deadline = time.monotonic() + IO_TIMEOUT
        while len(held) < 2 and time.monotonic() < deadline:
            c = socks.connect(("127.0.0.1", port))
            c.sendall(socks.greeting_bytes())
            try:
                if socks.recv_exact(c, 2) == b"\x05\x00":
                    held.append(c)
                    continue
            except (ConnectionError, socks.Closed):
                pass
            # Refused: a connection closed just before still held a place.
            c.close()
            time.sleep(0.05)
        assert len(held) == 2
        started = time.monotonic()
        refused = 0
        for _ in range(60):
            with socks.connect(("127.0.0.1", port)) as c:
                c.sendall(socks.greeting_bytes())
                if socks.closed_without_reply(c):
                    refused += 1
        elapsed = time.monotonic() - started
        assert refused == 60, refused
        srv.wait_new_log_text("connections open", since)
        # A burst is one line, then at most one a second with its count.
        lines = [l for l in srv.log()[since:] if "connections open" in l]
        assert 1 <= len(lines) <= 2 + int(elapsed), lines
        for c in held:
            c.close()
        held.clear()
        # The places come free once the server has seen the two closes.
        def served():
            try:
                good_connect(port, echo_server)
                return True
            except (ConnectionError, socks.Closed):
                return False
        assert wait_until(served)
    finally:
        for c in held:
            c.close()
        srv.stop()
    assert not srv.sanitizer_reports(), srv.sanitizer_reports()


def pipe_fds(pid):
    return sum(t.startswith("pipe:[") for t in fd_targets(pid))


@linux_only
def test_bulk_relays_give_their_pipes_back(relay_path, server, echo_server):
    """Relays that moved bulk bytes and ended leave no pipes behind beyond the
    few empty ones each I/O thread keeps for the next relay."""
    pid = server.pid()
    before = pipe_fds(pid)
    data = os.urandom(512 * 1024)
    for _ in range(100):
        assert socks.exchange(("127.0.0.1", server.port), echo_server.addr, data, limit=len(data) + 1) == data
    assert wait_until(lambda: tcp_connection_fds(pid) == 0)
    threads = len(os.listdir(f"/proc/{pid}/task"))
    kept = pipe_fds(pid) - before
    assert kept <= 2 * 8 * threads, (kept, threads)
    if relay_path == "copy":
        assert kept == 0


# How a CONNECT moves bytes that never leave the relay idle for the whole of
# --idle-timeout 1, though one direction stays silent throughout: a download
# whose client sends nothing after its request, or an upload whose target
# answers only at the end. (direction, bytes a burst, pause between bursts,
# bursts); each case outlasts the timeout more than twice.
STEADY_TRANSFERS = [
    pytest.param("download", 1, 0.5, 6, id="download-a-byte-every-half-second"),
    pytest.param("download", 256 * 1024, 0.25, 12, id="bulk-download"),
    pytest.param("upload", 1, 0.5, 6, id="upload-a-byte-every-half-second"),
    pytest.param("upload", 256 * 1024, 0.25, 12, id="bulk-upload"),
]


@pytest.mark.parametrize("direction,burst,pause,bursts", STEADY_TRANSFERS)
def test_transfer_moving_one_way_outlasts_the_idle_timeout(relay_path, start_server, target_server, direction,
                                                           burst, pause, bursts):
    total = burst * bursts
    chunk = os.urandom(burst)

    def download(conn):
        for _ in range(bursts):
            conn.sendall(chunk)
            time.sleep(pause)  # pacing: the transfer outlasts the timeout

    def upload(conn):
        got = 0
        while got < total:
            data = conn.recv(1 << 20)
            if not data:
                return
            got += len(data)
        conn.sendall(b"all %d" % got)

    srv = start_server(["--idle-timeout", "1", "--access-log"])
    target = target_server(download if direction == "download" else upload)
    s, reply = socks.open_tunnel(("127.0.0.1", srv.port), *target.addr)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        s.settimeout(IO_TIMEOUT)
        if direction == "download":
            got = socks.recv_all(s, limit=total + 1)
            assert len(got) == total and got == chunk * bursts
        else:
            for _ in range(bursts):
                s.sendall(chunk)
                time.sleep(pause)
            assert socks.recv_all(s, limit=64) == b"all %d" % total
    line = srv.wait_log(lambda l: "access client=" in l and " command=connect " in l)
    assert " result=ok " in line, line


def test_relay_silent_both_ways_ends_at_the_idle_timeout(relay_path, start_server, target_server):
    """Neither side sends a byte: the relay ends on its own, both sides see
    the end, and the access line says why."""
    target_saw_end = []

    def silent(conn):
        conn.settimeout(IO_TIMEOUT)
        try:
            target_saw_end.append(conn.recv(1) == b"")
        except OSError:
            target_saw_end.append(True)

    srv = start_server(["--idle-timeout", "1", "--access-log"])
    target = target_server(silent)
    s, reply = socks.open_tunnel(("127.0.0.1", srv.port), *target.addr)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        s.settimeout(IO_TIMEOUT)  # a relay never ended fails the test here
        try:
            assert s.recv(1) == b""
        except ConnectionResetError:
            pass
    line = srv.wait_log(lambda l: "access client=" in l and " command=connect " in l)
    assert " result=idle_timeout " in line, line
    assert wait_until(lambda: target_saw_end) == [True]
