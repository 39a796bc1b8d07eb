"""The program as a service manager runs it: a stop lets open transfers
finish, a second stop ends it at once, readiness and reloads are told on
$NOTIFY_SOCKET."""
import hashlib
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

import socks
from conftest import IO_TIMEOUT, UNDER_WINE, Flood, hello_http_handler, read_http_request

pytestmark = pytest.mark.skipif(UNDER_WINE, reason="POSIX signals and the notify socket")

BIG = 100 * 1024 * 1024
CHUNK = os.urandom(1 << 20)


def client_env():
    """The environment without proxy settings, which would redirect curl."""
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def exit_status(server, timeout=IO_TIMEOUT):
    try:
        return server.proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the server did not exit; log: {server.log()}")


def refused(port):
    """Whether a new connection to the port is refused (polled: the listener
    closes just after the stop is logged)."""
    deadline = time.monotonic() + IO_TIMEOUT
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                pass
        except ConnectionRefusedError:
            return True
        time.sleep(0.02)
    return False


def held_http_handler(first_part_sent, go_on):
    """An HTTP answer of BIG bytes: the first megabyte, then the rest once
    go_on is set."""
    def handle(conn):
        if not read_http_request(conn):
            return
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % BIG)
        conn.sendall(CHUNK)
        first_part_sent.set()
        if not go_on.wait(IO_TIMEOUT):
            return
        for _ in range(BIG // len(CHUNK) - 1):
            conn.sendall(CHUNK)
    return handle


def test_sigterm_lets_a_download_finish_and_exits_0(server, target_server, tmp_path):
    first_part_sent, go_on = threading.Event(), threading.Event()
    target = target_server(held_http_handler(first_part_sent, go_on))
    server.settle()
    out = tmp_path / "big.bin"
    curl = subprocess.Popen(["curl", "--silent", "--show-error", "--fail", "--max-time", "120",
                             "--socks5", f"127.0.0.1:{server.port}", "-o", str(out),
                             f"http://127.0.0.1:{target.port}/big.bin"],
                            stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, env=client_env())
    try:
        assert first_part_sent.wait(IO_TIMEOUT), "the download did not start"
        os.kill(server.pid(), signal.SIGTERM)
        server.wait_log_text("SIGTERM: stopping; 1 session open, waiting up to 30 s")
        assert refused(server.port), "still accepting while draining"
        # The rest of the body goes only now, while the server drains.
        go_on.set()
        _, err = curl.communicate(timeout=120)
    finally:
        go_on.set()
        if curl.poll() is None:
            curl.kill()
            curl.wait(timeout=10)
    assert curl.returncode == 0, err
    body = out.read_bytes()
    assert len(body) == BIG
    assert hashlib.sha256(body).digest() == hashlib.sha256(CHUNK * (BIG // len(CHUNK))).digest()
    assert exit_status(server) == 0
    server.wait_log_text("stopped: 0 sessions cut")


def test_second_sigterm_ends_at_once(server, echo_server):
    tunnel, reply = socks.open_tunnel(("127.0.0.1", server.port), *echo_server.addr)
    with tunnel:
        assert reply.rep == socks.REP_SUCCESS
        tunnel.sendall(b"ping")
        assert socks.recv_exact(tunnel, 4) == b"ping"
        os.kill(server.pid(), signal.SIGTERM)
        server.wait_log_text("SIGTERM: stopping; 1 session open, waiting up to 30 s")
        os.kill(server.pid(), signal.SIGTERM)
        # Well before the 30 s drain would end, with the tunnel still held
        # open by its client.
        assert exit_status(server) == 0
        server.wait_log_text("SIGTERM again: closing the 1 session still open now")
        assert socks.recv_all(tunnel) == b""


@pytest.fixture
def notify_socket(tmp_path, monkeypatch):
    """A datagram socket of the test's own as $NOTIFY_SOCKET for the server
    started afterwards; gives a function that reads the next message."""
    path = str(tmp_path / "notify")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(IO_TIMEOUT)
    monkeypatch.setenv("NOTIFY_SOCKET", path)

    def next_message():
        try:
            return sock.recv(4096).decode()
        except socket.timeout:
            raise AssertionError("no notification came")

    yield next_message
    sock.close()


def test_notifications_in_order(notify_socket, start_server):
    server = start_server()
    assert notify_socket() == "READY=1"
    # Ready means every socket is open: the first try connects.
    with socket.create_connection(("127.0.0.1", server.port), timeout=IO_TIMEOUT):
        pass

    before = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
    os.kill(server.pid(), signal.SIGHUP)
    reloading = notify_socket().split("\n")
    after = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
    assert reloading[0] == "RELOADING=1", reloading
    assert reloading[1].startswith("MONOTONIC_USEC="), reloading
    assert before <= int(reloading[1].split("=", 1)[1]) <= after, (before, reloading, after)
    assert notify_socket() == "READY=1"

    os.kill(server.pid(), signal.SIGTERM)
    assert notify_socket() == "STOPPING=1"
    assert exit_status(server) == 0


def ended_by_server(sock):
    """Whether the server closed the connection (end of stream or reset)."""
    try:
        return socks.recv_all(sock) == b""
    except ConnectionResetError:
        return True


def test_relay_still_open_at_the_drain_deadline_is_cut(start_server, echo_server):
    server = start_server(["--drain-timeout", "1"])
    tunnel, reply = socks.open_tunnel(("127.0.0.1", server.port), *echo_server.addr)
    with tunnel:
        assert reply.rep == socks.REP_SUCCESS
        tunnel.sendall(b"ping")
        assert socks.recv_exact(tunnel, 4) == b"ping"
        os.kill(server.pid(), signal.SIGTERM)
        server.wait_log_text("SIGTERM: stopping; 1 session open, waiting up to 1 s")
        assert exit_status(server) == 0
        server.wait_log_text("stopped: 1 session cut")
        assert ended_by_server(tunnel)


def test_bulk_relay_with_bytes_on_the_way_is_cut_at_the_drain_deadline(relay_path, start_server, target_server):
    """A relay stuck mid-transfer (its client reads nothing) is cut as well,
    on both sides."""
    server = start_server(["--drain-timeout", "1"])
    flood = Flood()
    target_ended = threading.Event()

    def flood_then_see_end(conn):
        flood(conn)
        conn.settimeout(IO_TIMEOUT)
        try:
            if conn.recv(1) == b"":
                target_ended.set()
        except ConnectionResetError:
            target_ended.set()

    target = target_server(flood_then_see_end)
    tunnel, reply = socks.open_tunnel(("127.0.0.1", server.port), *target.addr, rcvbuf=4096)
    with tunnel:
        assert reply.rep == socks.REP_SUCCESS
        assert flood.held_back.wait(IO_TIMEOUT)
        flood.release.set()
        os.kill(server.pid(), signal.SIGTERM)
        server.wait_log_text("SIGTERM: stopping; 1 session open, waiting up to 1 s")
        assert exit_status(server) == 0
        server.wait_log_text("stopped: 1 session cut")
        assert target_ended.wait(IO_TIMEOUT)
        # The client gets what was on the way, then the end.
        try:
            socks.recv_all(tunnel, limit=1 << 30)
        except ConnectionResetError:
            pass


def write_users(path, text):
    path.write_text(text)
    os.chmod(path, 0o600)


def curl_as(server, target, user, password):
    return subprocess.run(["curl", "--silent", "--show-error", "--max-time", "20", "-o", "-", "--proxy",
                           f"socks5h://{user}:{password}@127.0.0.1:{server.port}",
                           f"http://127.0.0.1:{target.port}/"],
                          capture_output=True, timeout=60, stdin=subprocess.DEVNULL, env=client_env())


def test_sighup_picks_up_a_new_user_and_the_old_session_stays(start_server, echo_server, target_server, tmp_path):
    users = tmp_path / "users"
    write_users(users, "alice:alice-pw\n")
    server = start_server(["--users", str(users)])
    old, reply = socks.open_tunnel(("127.0.0.1", server.port), *echo_server.addr, auth=("alice", "alice-pw"))
    with old:
        assert reply.rep == socks.REP_SUCCESS
        http = target_server(hello_http_handler)
        assert curl_as(server, http, "bob", "bob-pw").returncode != 0, "bob got in before the reload"

        write_users(users, "bob:bob-pw\n")
        os.kill(server.pid(), signal.SIGHUP)
        server.wait_log_text("SIGHUP: settings reloaded")
        r = curl_as(server, http, "bob", "bob-pw")
        assert r.returncode == 0, r.stderr
        assert r.stdout == b"hello\n"
        # Alice is gone for new sessions; hers goes on.
        with pytest.raises(AssertionError, match="credentials refused"):
            socks.open_tunnel(("127.0.0.1", server.port), *echo_server.addr, auth=("alice", "alice-pw"))
        old.sendall(b"still here")
        assert socks.recv_exact(old, 10) == b"still here"


@pytest.mark.parametrize("bad, why", [
    ("alice:alice-pw\nbob-without-password\n", "line 2"),
    ("# nobody\n", "holds no user"),
    (None, "users file"),  # the file is gone
])
def test_bad_users_file_on_sighup_keeps_the_old_settings(start_server, echo_server, tmp_path, bad, why):
    users = tmp_path / "users"
    write_users(users, "alice:alice-pw\n")
    server = start_server(["--users", str(users)])
    if bad is None:
        users.unlink()
    else:
        write_users(users, bad)
    os.kill(server.pid(), signal.SIGHUP)
    line = server.wait_log_text("reload failed, the settings in use stay")
    assert why in line
    # Alice still gets in, and the server still asks for a password.
    tunnel, reply = socks.open_tunnel(("127.0.0.1", server.port), *echo_server.addr, auth=("alice", "alice-pw"))
    with tunnel:
        assert reply.rep == socks.REP_SUCCESS
    with socks.connect(("127.0.0.1", server.port)) as s:
        assert socks.greet(s) == 0xFF


def test_log_time_no_leaves_out_the_timestamp(start_server):
    server = start_server(["--log-time", "no"])
    line = server.wait_log_text("End of file")
    assert line.startswith("End of file") or not line[:4].isdigit(), line
    assert not any(l[:4].isdigit() and l[4:5] == "/" for l in server.log()), server.log()


def reload_and_wait(server, since):
    """SIGHUP, then the reload's own line (not one from an earlier reload)."""
    os.kill(server.pid(), signal.SIGHUP)
    lines = server.wait_log_count("SIGHUP: settings reloaded", since + 1)
    assert len(lines) == since + 1, server.log()
    return lines[-1]


def not_applied(line):
    marker = "changed but not applied until a restart: "
    return line.split(marker, 1)[1].split(", ") if marker in line else []


# Every option a reload meets changed is either put in place or named in the
# reload's line as waiting for a restart: none is dropped without a word.
@pytest.mark.parametrize("before, after, named", [
    # Sized when serving starts: the I/O threads and the UDP socket budget.
    ("threads = 1", "threads = 2", "threads"),
    ("max-udp-sockets = 100", "max-udp-sockets = 200", "max-udp-sockets"),
    # The login brake keeps the settings it was made with.
    ("auth-fail-limit = 10", "auth-fail-limit = 3", "auth-fail-limit"),
    ("auth-fail-window = 60", "auth-fail-window = 30", "auth-fail-window"),
    ("auth-block = 60", "auth-block = 30", "auth-block"),
    ("auth-block-max = 3600", "auth-block-max = 600", "auth-block-max"),
    # The resolver is the process's, started once.
    ("resolver = \"dns\"", "resolver = \"system\"", "resolver"),
    ("dns-servers = \"127.0.0.1:5353\"", "dns-servers = \"127.0.0.1:5354\"", "dns-servers"),
    ("idle-timeout = 0", "idle-timeout = 30", "idle-timeout"),
    # Put in place: nothing to name.
    ("deny-target = [\"192.0.2.0/24\"]", "deny-target = [\"loopback\"]", None),
])
def test_reload_applies_or_names_each_changed_option(start_server, echo_server, tmp_path, before, after, named):
    conf = tmp_path / "c.conf"
    conf.write_text(before + "\n")
    server = start_server(["--config", str(conf)])
    # Unchanged, nothing is named.
    assert not_applied(reload_and_wait(server, 0)) == []
    conf.write_text(after + "\n")
    line = reload_and_wait(server, 1)
    if named:
        assert not_applied(line) == [named], line
        return
    assert not_applied(line) == [], line
    # The new deny list holds from the next session on.
    with socks.connect(("127.0.0.1", server.port)) as s:
        assert socks.greet(s) == 0
        assert socks.request(s, socks.CMD_CONNECT, *echo_server.addr).rep == 2
