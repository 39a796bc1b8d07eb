"""Hashed passwords in the users file, the brake on password guessing and
the password checks under a login flood, with the real program and real
clients (curl, PySocks)."""
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

import socks
from conftest import IO_TIMEOUT, UNDER_WINE, free_port, hello_http_handler
from test_cli import program
from test_metrics import samples, scrape

pysocks = socks.pysocks()

hashes_supported = pytest.mark.skipif(UNDER_WINE, reason="the Windows build refuses hashed passwords")

RIGHT = "Zq7 right:pw"
WRONG = "Zq7 right:pW"
BLOCKED = 'socks5_logins_refused_total{reason="blocked"}'


def client_env():
    """The environment without proxy settings, which would redirect curl."""
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def write_users(path, text):
    path.write_text(text)
    os.chmod(path, 0o600)
    return str(path)


def hash_with_program(password):
    """The {CRYPT} field socks5-server --hash-password prints."""
    r = subprocess.run(program() + ["--hash-password"], input=(password + "\n").encode(), capture_output=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    field = r.stdout.decode().strip()
    assert field.startswith("{CRYPT}$y$"), field
    return field


def hash_with_mkpasswd(method, password):
    if not shutil.which("mkpasswd"):
        pytest.skip("mkpasswd (Debian package whois) is not installed")
    r = subprocess.run(["mkpasswd", "-m", method, "--stdin"], input=password.encode(), capture_output=True,
                       timeout=60, check=True)
    return "{CRYPT}" + r.stdout.decode().strip()


def curl(proxy_port, target, user, password, source=None):
    if not shutil.which("curl"):
        pytest.skip("curl is not installed")
    quoted = urllib.parse.quote(password, safe="")
    args = ["curl", "--silent", "--show-error", "--max-time", "20", "-o", "-",
            "--proxy", f"socks5h://{user}:{quoted}@127.0.0.1:{proxy_port}"]
    if source:
        args += ["--interface", source]
    return subprocess.run(args + [f"http://127.0.0.1:{target.port}/"], capture_output=True, timeout=60,
                          stdin=subprocess.DEVNULL, env=client_env())


def pysocks_echo(proxy_port, echo, user, password, source=None):
    """True when PySocks got through and the echo came back; False when the
    login was refused."""
    s = pysocks.socksocket(socket.AF_INET, socket.SOCK_STREAM)
    s.set_proxy(pysocks.SOCKS5, "127.0.0.1", proxy_port, rdns=True, username=user, password=password)
    s.settimeout(IO_TIMEOUT)
    try:
        if source:
            s.bind((source, 0))
        try:
            s.connect(echo.addr)
        except pysocks.ProxyError as e:
            assert "authentication failed" in str(e), e
            return False
        s.sendall(b"ping")
        assert socks.recv_exact(s, 4) == b"ping"
        return True
    finally:
        s.close()


def login_status(proxy_port, user, password, source="127.0.0.1"):
    """The sub-negotiation's status byte for one login from `source`."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(IO_TIMEOUT)
        s.bind((source, 0))
        s.connect(("127.0.0.1", proxy_port))
        assert socks.greet(s, (socks.METHOD_USERPASS,)) == socks.METHOD_USERPASS
        return socks.userpass(s, user, password)


# --- hashed passwords ---------------------------------------------------------

@hashes_supported
@pytest.mark.parametrize("made_by", ["yescrypt", "bcrypt", "sha-512", "--hash-password"])
def test_hashed_password_with_curl_and_pysocks(start_server, target_server, echo_server, tmp_path, made_by):
    field = hash_with_program(RIGHT) if made_by == "--hash-password" else hash_with_mkpasswd(made_by, RIGHT)
    users = write_users(tmp_path / "users", f"# alice's password is hashed\nalice:{field}\nbob:{{PLAIN}}{{b0b}}\n")
    server = start_server(["--users", users, "--access-log"])
    http = target_server(hello_http_handler)

    r = curl(server.port, http, "alice", RIGHT)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"hello\n"
    r = curl(server.port, http, "alice", WRONG)
    assert r.returncode != 0 and r.stdout == b""
    assert pysocks_echo(server.port, echo_server, "alice", RIGHT)
    assert not pysocks_echo(server.port, echo_server, "alice", "Zq7")
    # The {PLAIN} user's password is the text after the marker.
    assert pysocks_echo(server.port, echo_server, "bob", "{b0b}")
    assert not pysocks_echo(server.port, echo_server, "bob", "{PLAIN}{b0b}")

    assert len(server.wait_log_count("result=auth_failed", 3)) == 3
    log = "\n".join(server.log())
    assert RIGHT not in log and field[len("{CRYPT}"):] not in log


@hashes_supported
def test_reload_with_a_changed_hash_forgets_the_remembered_login(start_server, echo_server, tmp_path):
    path = tmp_path / "users"
    write_users(path, f"alice:{hash_with_program('Zq7-first')}\n")
    server = start_server(["--users", str(path)])
    for _ in range(2):  # the second login is answered from the remembered check
        tunnel, reply = socks.open_tunnel(("127.0.0.1", server.port), *echo_server.addr, auth=("alice", "Zq7-first"))
        tunnel.close()
        assert reply.rep == socks.REP_SUCCESS

    write_users(path, f"alice:{hash_with_program('Zq7-second')}\n")
    os.kill(server.pid(), signal.SIGHUP)
    server.wait_log_text("SIGHUP: settings reloaded")
    assert login_status(server.port, "alice", "Zq7-first") != 0
    tunnel, reply = socks.open_tunnel(("127.0.0.1", server.port), *echo_server.addr, auth=("alice", "Zq7-second"))
    tunnel.close()
    assert reply.rep == socks.REP_SUCCESS


@pytest.mark.parametrize("users, args, start", [
    ("alice:{CRYPT}$y$j9T$cut\n", [], "socks5-server: users file {path}, line 1: "),
    ("# x\nalice:{SSHA}Zq7hidden\n", [], "socks5-server: users file {path}, line 2: the password begins with '{{'"),
    ("alice:pw\n", ["--auth-block", "60", "--auth-block-max", "30"],
     "socks5-server: --auth-block-max 30: shorter than --auth-block 60"),
    ("alice:pw\n", ["--auth-fail-window", "0"], "socks5-server: --auth-fail-window"),
    ("alice:pw\n", ["--auth-fail-limit", "-1"], "socks5-server: --auth-fail-limit"),
])
def test_start_up_refuses_a_bad_users_file_or_brake_setting(tmp_path, users, args, start):
    path = write_users(tmp_path / "users", users)
    r = subprocess.run(program() + ["0", "--users", path] + args, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=30)
    err = r.stderr.decode().replace("\r", "")
    assert r.returncode == 2, err
    assert err.startswith(start.format(path=path)), err
    assert err.count("\n") == 1, err
    # Neither the hash nor a password that looked like a scheme is quoted.
    assert "$j9T$cut" not in err and "Zq7" not in err


def test_hash_password_refuses_an_empty_password():
    r = subprocess.run(program() + ["--hash-password"], input=b"\n", capture_output=True, timeout=30)
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.decode().startswith("socks5-server: --hash-password: ")


# --- the guessing brake -------------------------------------------------------

def test_brake_refuses_a_guessing_address_unchecked_and_serves_others(start_server, target_server, echo_server,
                                                                      tmp_path):
    hashed = not UNDER_WINE
    alice = hash_with_program(RIGHT) if hashed else RIGHT.replace(" ", "_")
    right = RIGHT if hashed else alice
    users = write_users(tmp_path / "users", f"alice:{alice}\nbob:b0b-pw\n")
    metrics_port = free_port()
    server = start_server(["--users", users, "--auth-fail-limit", "3", "--metrics", str(metrics_port),
                           "--log-level", "info", "--access-log"])
    http = target_server(hello_http_handler)

    for _ in range(3):
        assert login_status(server.port, "alice", "Zq7 guess") == 1
    server.wait_log_text("logins from 127.0.0.1 refused for 60 s after 3 failed logins within 60 s")
    # Blocked: even the right password is refused, and no check is spent.
    assert login_status(server.port, "alice", right) == 1
    # Its access line has a word of its own, not the access lists' "denied".
    blocked = server.wait_log_text("refused without a check: too many failed logins")
    assert "result=blocked " in blocked, blocked
    assert samples(scrape(metrics_port)[1])[BLOCKED] == 1

    # Meanwhile other addresses are served, with a hashed and a plain user,
    # and their failures are checked, not refused.
    r = curl(server.port, http, "alice", right, source="127.0.0.2")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"hello\n"
    assert pysocks_echo(server.port, echo_server, "bob", "b0b-pw", source="127.0.0.2")
    assert login_status(server.port, "bob", "wrong", source="127.0.0.3") == 1
    assert login_status(server.port, "bob", "b0b-pw", source="127.0.0.3") == 0
    assert samples(scrape(metrics_port)[1])[BLOCKED] == 1

    # The guessing address stays blocked for every user.
    assert not pysocks_echo(server.port, echo_server, "bob", "b0b-pw")
    assert samples(scrape(metrics_port)[1])[BLOCKED] == 2
    assert len(server.wait_log_count("logins from 127.0.0.1 refused for", 2, timeout=0)) == 1


def test_brake_off_checks_every_login(start_server, tmp_path):
    users = write_users(tmp_path / "users", "bob:b0b-pw\n")
    server = start_server(["--users", users, "--auth-fail-limit", "0"])
    for _ in range(12):
        assert login_status(server.port, "bob", "wrong") == 1
    assert login_status(server.port, "bob", "b0b-pw") == 0


def test_brake_settings_from_the_configuration_file(start_server, tmp_path):
    users = write_users(tmp_path / "users", "bob:b0b-pw\n")
    conf = tmp_path / "socks5-server.conf"
    conf.write_text(f'users = "{users}"\nauth-fail-limit = 2\nauth-block = 600\n')
    server = start_server(["--config", str(conf)])
    for _ in range(2):
        assert login_status(server.port, "bob", "wrong") == 1
    server.wait_log_text("logins from 127.0.0.1 refused for 600 s after 2 failed logins within 60 s")
    assert login_status(server.port, "bob", "b0b-pw") == 1


# --- a flood of password checks -----------------------------------------------

BUSY = 'socks5_logins_refused_total{reason="busy"}'
# Connections a flood keeps going at once: far more than the 64 checks that
# may wait in all, so that the server has to refuse some as busy throughout.
FLOOD_CLIENTS = 100


class LoginFlood:
    """Wrong-password logins for `user`, FLOOD_CLIENTS at once, until stop():
    client i's k-th try leaves from sources[(i + k * FLOOD_CLIENTS) %
    len(sources)], each source address bound before connecting. A client
    that got its answer pauses a moment before its next try, which keeps
    the flood's own load on the machine modest; the waiting is in the
    server's queue."""

    def __init__(self, proxy_port, user, sources):
        self.proxy_port = proxy_port
        self.user = user
        self.sources = sources
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.tries = 0
        self.accepted = 0
        # Stops by itself at the latest after this, whatever the test does.
        self.until = time.monotonic() + 60
        self.threads = [threading.Thread(target=self._client, args=(i,), daemon=True) for i in range(FLOOD_CLIENTS)]
        for t in self.threads:
            t.start()

    def _client(self, i):
        k = 0
        while not self.stopping.is_set() and time.monotonic() < self.until:
            source = self.sources[(i + k * FLOOD_CLIENTS) % len(self.sources)]
            k += 1
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                    s.settimeout(IO_TIMEOUT)
                    s.bind((source, 0))
                    s.connect(("127.0.0.1", self.proxy_port))
                    socks.greet(s, (socks.METHOD_USERPASS,))
                    status = socks.userpass(s, self.user, "Zq7 guess %d" % k)
                with self.lock:
                    self.tries += 1
                    self.accepted += status == 0
            except (OSError, socks.Closed):
                pass  # a try cut short is a try all the same
            self.stopping.wait(0.05)

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(timeout=2 * IO_TIMEOUT)
        assert not any(t.is_alive() for t in self.threads), "flood clients did not end"
        assert self.tries > 0 and self.accepted == 0, (self.tries, self.accepted)


def wait_busy_refusals(metrics_port):
    """Polls the metrics until a login was refused as busy: the flood fills
    the room for waiting checks."""
    deadline = time.monotonic() + 2 * IO_TIMEOUT
    while samples(scrape(metrics_port)[1]).get(BUSY, 0) == 0:
        assert time.monotonic() < deadline, "the flood got no login refused as busy"
        time.sleep(0.02)


def first_login_connects(proxy_port, echo, user, source):
    """One login from `source` that must pass at its first try (a client
    does not try a refused login again), then a CONNECT through it."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(IO_TIMEOUT)
        s.bind((source, 0))
        s.connect(("127.0.0.1", proxy_port))
        assert socks.greet(s, (socks.METHOD_USERPASS,)) == socks.METHOD_USERPASS
        # Its check may wait for a flood's checks, which run below the
        # priority of everything else on a busy machine.
        s.settimeout(3 * IO_TIMEOUT)
        assert socks.userpass(s, user, RIGHT) == 0, f"{user}'s login from {source} was refused"
        s.settimeout(IO_TIMEOUT)
        assert socks.request(s, socks.CMD_CONNECT, *echo.addr).rep == socks.REP_SUCCESS
        s.sendall(b"ping")
        assert socks.recv_exact(s, 4) == b"ping"


def logins_pass_under(flood, metrics_port, proxy_port, echo, users):
    """Once `flood` gets logins refused as busy, each user's login from
    another network, 127.0.1.1, passes at its first try while the flood goes
    on; the flood is stopped in any case."""
    try:
        wait_busy_refusals(metrics_port)
        for user in users:
            first_login_connects(proxy_port, echo, user, "127.0.1.1")
        assert time.monotonic() < flood.until, "the flood ended before the logins did"
    finally:
        flood.stop()


def flooded_server(start_server, tmp_path, users):
    """A server whose users `users` all have RIGHT as their password, hashed,
    and `alice` the flood's target; (server, metrics port). The guessing
    brake is off: the attack this stands for changed its address often
    enough that the brake never fired, and with it off the flood weighs the
    same from start to end, however fast the checks go."""
    field = hash_with_program(RIGHT)
    path = write_users(tmp_path / "users", "".join(f"{name}:{field}\n" for name in ["alice", *users]))
    metrics_port = free_port()
    server = start_server(["--users", path, "--access-log", "--metrics", str(metrics_port),
                           "--auth-fail-limit", "0"])
    return server, metrics_port


@hashes_supported
def test_login_flood_from_one_network_leaves_other_networks_served(start_server, echo_server, tmp_path):
    legit = ["carol", "dave", "erin", "frank"]
    server, metrics_port = flooded_server(start_server, tmp_path, legit)
    # Many addresses, one /24: the checks wait by network, not by address.
    flood = LoginFlood(server.port, "alice", [f"127.0.0.{h}" for h in range(2, 61)])
    # Each user's first login (nothing remembered: a check) from another
    # network goes through while the flood goes on.
    logins_pass_under(flood, metrics_port, server.port, echo_server, legit)

    # Every busy refusal is logged as one, not as a wrong password; none
    # hit the other network.
    deadline = time.monotonic() + IO_TIMEOUT
    while True:
        busy = samples(scrape(metrics_port)[1])[BUSY]
        lines = [l for l in server.log() if " result=busy " in l]
        if len(lines) >= busy or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert busy > 0 and len(lines) == busy, (busy, len(lines))
    assert all(" client=127.0.0." in l and ' user="alice" ' in l for l in lines), lines[:3]
    passed = server.wait_log_count(" client=127.0.1.1:", len(legit))
    assert len(passed) == len(legit) and all(" result=ok " in l for l in passed), passed


@hashes_supported
def test_known_clients_log_in_after_reload_under_flood_from_many_networks(start_server, echo_server, tmp_path):
    known = ["carol", "dave", "erin"]
    server, metrics_port = flooded_server(start_server, tmp_path, known)
    for user in known:
        first_login_connects(server.port, echo_server, user, "127.0.1.1")
    # The reload forgets the remembered passwords: the next logins cost a
    # check again.
    os.kill(server.pid(), signal.SIGHUP)
    server.wait_log_text("SIGHUP: settings reloaded")
    # A network for each flood client (three addresses each), more networks
    # than checks may wait: strangers' lane is full of networks with one
    # check each, and a newcomer has no network to push out.
    flood = LoginFlood(server.port, "alice",
                       [f"127.0.{n}.{h}" for h in (1, 2, 3) for n in range(2, 2 + FLOOD_CLIENTS)])
    logins_pass_under(flood, metrics_port, server.port, echo_server, known)
