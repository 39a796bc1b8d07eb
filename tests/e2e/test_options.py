"""The program's options as an operator uses them: where it listens, who may
use it, where they may go, what it logs, and the command-line errors."""
import os
import re
import shutil
import signal
import socket
import subprocess

import pytest

import socks
from conftest import IO_TIMEOUT, UNDER_WINE, ServerProcess, free_port, read_http_request
from test_cli import log_lines, program, run

pysocks = socks.pysocks()

# What --version prints: the program's name and a dotted version.
VERSION_LINE = re.compile(r"^socks5-server \d+\.\d+\.\d+\S*$")


@pytest.fixture
def launch():
    """Factory: launch(args, port, ready_host="127.0.0.1") -> ServerProcess,
    the program started with exactly `args` (no port word added) and ready
    once it accepts on ready_host:port."""
    started = []

    def start(args, port, ready_host="127.0.0.1"):
        s = ServerProcess(program() + list(args), port)
        started.append(s)
        return s.wait_ready(host=ready_host)

    yield start
    for s in started:
        s.stop()
    reports = [(s.argv, s.sanitizer_reports()) for s in started if s.sanitizer_reports()]
    if reports:
        pytest.fail(f"sanitizer reports from the server: {reports}", pytrace=False)


@pytest.fixture
def users_file(tmp_path):
    """Factory: users_file(text) -> path of a users file readable by its owner only."""
    def make(text, mode=0o600):
        path = tmp_path / f"users-{len(list(tmp_path.iterdir()))}"
        path.write_text(text)
        os.chmod(path, mode)
        return str(path)
    return make


def associate(proxy, auth=None):
    """A UDP association through proxy from 127.0.0.1 (any port): (control
    connection, reply)."""
    s = socks.connect(proxy)
    if auth:
        assert socks.greet(s, (socks.METHOD_USERPASS,)) == socks.METHOD_USERPASS
        assert socks.userpass(s, *auth) == 0
    else:
        assert socks.greet(s) == socks.METHOD_NONE
    return s, socks.request(s, socks.CMD_UDP, "0.0.0.0", 0)


def udp_client(host="127.0.0.1"):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(IO_TIMEOUT)
    u.bind((host, 0))
    return u


# --- the command line ---------------------------------------------------------

@pytest.fixture
def bad_files(tmp_path):
    """Paths of files that fail in each way the table below needs."""
    def write(name, text):
        path = tmp_path / name
        path.write_text(text)
        os.chmod(path, 0o600)
        return str(path)
    return {
        "empty": write("empty-users", "# nobody yet\n\n"),
        "malformed": write("malformed-users", "alice:pw\nbob-without-password\n"),
        "config_unknown": write("unknown.conf", "no-such-key = 1\n"),
        "config_underscore": write("underscore.conf", "# the README's form is idle-timeout\n\nidle_timeout = 5\n"),
        "config_value": write("value.conf", "listen = [\"127.0.0.1:0\"]\nidle-timeout = soon\n"),
        "config_cli_only": write("cli-only.conf", "service = true\n"),
        "missing": str(tmp_path / "missing"),
    }


@pytest.mark.parametrize("args, env, status, stream, start", [
    (["--no-such-option"], {}, 2, "err", "socks5-server: The following argument was not expected: --no-such-option"),
    (["0", "--idle-timeout", "soon"], {}, 2, "err", "socks5-server: --idle-timeout"),
    (["0", "--udp-timeout", "-1"], {}, 2, "err", "socks5-server: --udp-timeout"),
    (["0", "--log-level", "loud"], {}, 2, "err", "socks5-server: --log-level"),
    (["0", "--max-connections", "many"], {}, 2, "err", "socks5-server: Could not convert: --max-connections = many"),
    # A negative count must not wrap around to a huge one (or crash the start).
    (["0", "--max-connections", "-1"], {}, 2, "err", "socks5-server: --max-connections: Value -1 not in range"),
    (["0", "--threads", "-1"], {}, 2, "err", "socks5-server: --threads: Value -1 not in range"),
    (["0", "--threads", "5000"], {}, 2, "err", "socks5-server: --threads: Value 5000 not in range"),
    (["--listen", "127.0.0.1"], {}, 2, "err", "socks5-server: --listen 127.0.0.1:"),
    (["--listen", "127.0.0.1:70000"], {}, 2, "err", "socks5-server: --listen 127.0.0.1:70000:"),
    (["0", "--deny-target", "10.1.2.3/8"], {}, 2, "err", "socks5-server: --deny-target 10.1.2.3/8:"),
    (["0", "--allow-target", "private:99999"], {}, 2, "err", "socks5-server: --allow-target private:99999:"),
    (["0", "--allow-client", "everyone"], {}, 2, "err", "socks5-server: --allow-client everyone:"),
    (["0", "--outbound", "nowhere"], {}, 2, "err", "socks5-server: --outbound nowhere: not an IP address"),
    (["0", "--outbound", "127.0.0.1", "--outbound", "127.0.0.2"], {}, 2, "err",
     "socks5-server: --outbound 127.0.0.2: a second IPv4 address"),
    pytest.param(["0", "--outbound", "192.0.2.1"], {}, 2, "err", "socks5-server: --outbound 192.0.2.1:",
                 marks=pytest.mark.skipif(UNDER_WINE, reason="Wine binds to addresses the host does not have")),
    (["0", "--udp-advertise", "0.0.0.0"], {}, 2, "err", "socks5-server: --udp-advertise 0.0.0.0:"),
    (["0", "--proxy-protocol", "10.1.2.3/8"], {}, 2, "err", "socks5-server: --proxy-protocol 10.1.2.3/8:"),
    (["0", "--users", "{missing}"], {}, 2, "err", "socks5-server: users file {missing}:"),
    (["0", "--users", "{empty}"], {}, 2, "err", "socks5-server: users file {empty}: holds no user"),
    (["0", "--users", "{malformed}"], {}, 2, "err", "socks5-server: users file {malformed}, line 2:"),
    (["0"], {"SOCKS5_USER": "alice"}, 2, "err", "socks5-server: SOCKS5_USER is set but SOCKS5_PASSWORD is not"),
    (["0"], {"SOCKS5_PASSWORD": "pw"}, 2, "err", "socks5-server: SOCKS5_PASSWORD is set but SOCKS5_USER is not"),
    (["0", "--config", "{missing}"], {}, 2, "err", "socks5-server: --config:"),
    # A configuration error names the file, the line and the key as written.
    (["0", "--config", "{config_unknown}"], {}, 2, "err",
     "socks5-server: {config_unknown}:1: no-such-key: no such option\n"),
    (["0", "--config", "{config_underscore}"], {}, 2, "err",
     "socks5-server: {config_underscore}:3: idle_timeout: no such option (did you mean idle-timeout?)\n"),
    (["0", "--config", "{config_value}"], {}, 2, "err",
     "socks5-server: {config_value}:2: idle-timeout = soon: Value soon"),
    (["0", "--config", "{config_cli_only}"], {}, 2, "err",
     "socks5-server: {config_cli_only}:1: service: only the command line may give this option\n"),
    (["--help"], {}, 0, "out", "A SOCKS5 proxy server"),
    (["-h"], {}, 0, "out", "A SOCKS5 proxy server"),
])
def test_command_line_outcome(bad_files, args, env, status, stream, start):
    args = [a.format(**bad_files) for a in args]
    start = start.format(**bad_files)
    environ = {k: v for k, v in os.environ.items() if not k.startswith("SOCKS5_USER") and k != "SOCKS5_PASSWORD"}
    environ.update(env)
    r = subprocess.run(program() + args, stdin=subprocess.DEVNULL, capture_output=True, timeout=30, env=environ)
    out = r.stdout.decode("utf-8", "replace").replace("\r", "")
    err = r.stderr.decode("utf-8", "replace").replace("\r", "")
    assert r.returncode == status, (out, err)
    shown, silent = (out, err) if stream == "out" else (err, out)
    assert shown.startswith(start), shown
    assert silent == ""
    if stream == "err":
        assert shown.count("\n") == 1, shown


# Every failure of the configuration file names the file, the line and the
# key ("c.conf:7: deny-target = 10.0.0.0/33: ..."), whichever step finds it:
# the reader, an option's own check or the server's settings. The same
# value on the command line names the option instead.
@pytest.mark.parametrize("config, args, line", [
    # Lines the reader cannot take.
    ("listen = [\"127.0.0.1:0\"]\nthis line is no setting\n", [], "{c}:2: this line is no setting: not a `key = value` line"),
    ("# comment\n= 5\n", [], "{c}:2: = 5: not a `key = value` line"),
    ("access-log = true\n[server]\nthreads = 2\n", [], "{c}:2: [server]: no such section"),
    ("\n\nbogus = 1\n", [], "{c}:3: bogus: no such option"),
    # A list without its closing bracket: the next key is not swallowed.
    ("log-level = \"info\"\nlisten = [\":1080\"\naccess-log = true\n", [],
     "{c}:2: listen: the list has no closing ] before line 3"),
    ("deny-target = [\"private\",\n  \"loopback\",\n", [], "{c}:1: deny-target: the list has no closing ]"),
    # Values the option's own check refuses.
    ("log-level = \"info\"\nthreads = many\n", [], "{c}:2: threads = many: "),
    ("udp-nat = \"cone\"\n", [], "{c}:1: udp-nat = cone: "),
    # Values the server's settings refuse, the bad one in a list that spans
    # lines named by its own line.
    ("\ndeny-target = [\"10.0.0.0/33\"]\n", [], "{c}:2: deny-target = 10.0.0.0/33: "),
    ("allow-target = [\n  \"private\",\n  \"10.0.0.0/8:99999\",\n]\n", [], "{c}:3: allow-target = 10.0.0.0/8:99999: "),
    ("listen = [\"127.0.0.1\"]\n", [], "{c}:1: listen = 127.0.0.1: "),
    ("outbound = [\"nowhere\"]\n", [], "{c}:1: outbound = nowhere: not an IP address"),
    ("udp-port-range = \"9-1\"\n", [], "{c}:1: udp-port-range = 9-1: not LO-HI"),
    # A single value with commas in it is one value.
    ("client-network-prefix = 33,48\n", [], "{c}:1: client-network-prefix = 33,48: not V4,V6"),
    ("auth-block = 60\nauth-block-max = 30\n", [], "{c}:2: auth-block-max = 30: shorter than --auth-block 60"),
    ("metrics = \"nowhere:x\"\n", [], "{c}:1: metrics = nowhere:x: "),
    # In a user's section: the key's line, or the header's for the section.
    ("[user.alice]\nudp = false\nmax-sessions = many\n", ["--users", "{users}"],
     "{c}:3: [user.alice] max-sessions many: not a whole number"),
    ("threads = 1\n\n[user.zoe]\nudp = false\n", ["--users", "{users}"], "{c}:3: [user.zoe]: no user \"zoe\""),
    # The command line's value names the option, and wins over the file's.
    ("deny-target = [\"private\"]\n", ["--deny-target", "10.0.0.0/33"], "--deny-target 10.0.0.0/33: "),
    ("deny-target = [\"10.0.0.0/33\"]\nlisten = [\"127.0.0.1\"]\n", ["--deny-target", "private"],
     "{c}:2: listen = 127.0.0.1: "),
])
def test_configuration_error_names_file_line_and_key(tmp_path, config, args, line):
    conf = tmp_path / "c.conf"
    conf.write_text(config)
    users = tmp_path / "users"
    users.write_text("alice:pw\n")
    os.chmod(users, 0o600)
    subst = {"c": str(conf), "users": str(users)}
    r = run(["0", "--config", str(conf), *[a.format(**subst) for a in args]])
    err = r.stderr.decode("utf-8", "replace").replace("\r", "")
    assert r.returncode == 2, err
    assert err.startswith("socks5-server: " + line.format(**subst)), err
    assert err.count("\n") == 1, err


# A user name is written on the metrics page and in log lines: one with a
# control character or bytes that are not UTF-8 is refused with its line.
@pytest.mark.parametrize("name, why", [
    (b"bo\rb", "holds a control character"),
    (b"bo\x1bb", "holds a control character"),
    (b"al\xffice", "is not UTF-8 text"),
    (b"\xc2\x85x", "is not UTF-8 text"),
])
def test_users_file_refuses_names_that_are_not_clean_text(tmp_path, name, why):
    users = tmp_path / "users"
    users.write_bytes(b"# team\nalice:pw\n" + name + b":pw\n")
    os.chmod(users, 0o600)
    r = run(["0", "--users", str(users)])
    err = r.stderr.decode("utf-8", "replace")
    assert r.returncode == 2, err
    assert err.startswith(f"socks5-server: users file {users}, line 3: the user name "), err
    assert why in err and err.count("\n") == 1, err


@pytest.mark.parametrize("flag", ["-V", "--version"])
def test_version(flag):
    r = run([flag])
    assert r.returncode == 0
    assert VERSION_LINE.match(r.stdout.decode().replace("\r", "").rstrip("\n")), r.stdout
    assert r.stderr == b""


def test_help_names_every_option_and_no_password_option():
    r = run(["--help"])
    text = r.stdout.decode()
    for option in ("--listen", "--users", "--outbound", "--udp-advertise", "--allow-client", "--allow-target",
                   "--deny-target", "--handshake-timeout", "--connect-timeout", "--idle-timeout", "--udp-timeout",
                   "--max-connections", "--max-udp-exchanges", "--log-level", "--access-log", "--config",
                   "--proxy-protocol", "--reuse-port", "--version"):
        assert option in text, option
    assert "--password" not in text


def help_options():
    """The option names --help lists, as the man page writes them."""
    names = []
    for line in run(["--help"]).stdout.decode().replace("\r", "").split("\n"):
        m = re.match(r"^\s+(-[^\s]+)", line)
        if m:
            names += m.group(1).split(",")
    return names


# The options that work on Windows only: --help lists them there alone.
WINDOWS_ONLY = {"--install-service", "--remove-service", "--service"}


def test_man_page_lists_the_options_help_lists():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    listed = subprocess.run(["bash", os.path.join(root, "scripts", "man-options.sh")], capture_output=True,
                            text=True, timeout=30, check=True).stdout.split()
    if not UNDER_WINE:
        listed = [o for o in listed if o not in WINDOWS_ONLY]
    assert sorted(listed) == sorted(help_options())
    assert not UNDER_WINE or WINDOWS_ONLY <= set(help_options())


def test_usage_line_is_the_man_pages_synopsis():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    with open(os.path.join(root, "docs", "socks5-server.8")) as f:
        page = f.read()
    synopsis = page.split(".SH SYNOPSIS\n", 1)[1].split("\n.SH", 1)[0]
    # ".B socks5-server", ".RI [ OPTIONS ]", ".RI [ PORT ]" -> the words.
    words = " ".join("".join(line.split()[1:]) for line in synopsis.splitlines() if line.startswith("."))
    usage = [l for l in run(["--help"]).stdout.decode().replace("\r", "").split("\n") if l.startswith("Usage:")]
    assert usage == [f"Usage: {words}"], (usage, words)
    with open(os.path.join(root, "README.md")) as f:
        assert f"\n{words}\n" in f.read()


def foreign_group():
    """A group this process is not in, or None."""
    mine = set(os.getgroups()) | {os.getegid()}
    return next((g for g in (65534, 65533, 12345) if g not in mine), None)


@pytest.mark.skipif(UNDER_WINE, reason="Windows governs file access with ACLs: no permission bits to check")
@pytest.mark.parametrize("mode, group, warned", [
    (0o644, "own", True),        # everyone may read it
    (0o640, "foreign", True),    # a group the server is not in may read it
    (0o640, "own", False),       # shared with the server's own group: how a service reads root's file
    (0o600, "own", False),
])
def test_users_file_readable_by_others_is_served_with_a_warning_unless_shared_with_own_group(
        launch, users_file, echo_server, mode, group, warned):
    path = users_file("alice:s3cret\n", mode=mode)
    gid = os.getegid() if group == "own" else foreign_group()
    if group == "foreign" and (os.geteuid() != 0 or gid is None):
        pytest.skip("giving a file to a group of which this process is not a member needs root")
    os.chown(path, -1, gid)
    port = free_port()
    srv = launch([str(port), "--users", path], port)
    s, reply = socks.open_tunnel(("127.0.0.1", port), *echo_server.addr, auth=("alice", "s3cret"))
    with s:
        assert reply.rep == socks.REP_SUCCESS
    # The warning is written while the file is read, before the server
    # listens; the counters line asked for now comes after it.
    os.kill(srv.pid(), signal.SIGUSR1)
    srv.wait_log_text("counters: ")
    warning = f"users file {path} is readable by other users"
    assert any(warning in line for line in srv.log()) == warned, srv.log()


# --- users ------------------------------------------------------------------

@pytest.fixture
def authed(launch, users_file):
    """A server whose users come from a file (alice) and the environment (bob)."""
    port = free_port()
    path = users_file("# the team\nalice:correct horse:battery\n")
    os.environ["SOCKS5_USER"], os.environ["SOCKS5_PASSWORD"] = "bob", "b0b-pw"
    try:
        srv = launch([str(port), "--users", path, "--access-log"], port)
    finally:
        del os.environ["SOCKS5_USER"], os.environ["SOCKS5_PASSWORD"]
    return srv


@pytest.mark.parametrize("user, password, ok", [
    ("alice", "correct horse:battery", True),
    ("bob", "b0b-pw", True),
    ("alice", "correct horse", False),
    ("bob", "correct horse:battery", False),
    ("mallory", "b0b-pw", False),
])
def test_curl_with_users(authed, http_server_port, user, password, ok):
    if not shutil.which("curl"):
        pytest.skip("curl is not installed")
    r = subprocess.run(["curl", "--silent", "--show-error", "--max-time", "20", "-o", "-", "--proxy",
                        f"socks5h://{user}:{password.replace(':', '%3A').replace(' ', '%20')}@127.0.0.1:{authed.port}",
                        f"http://localhost:{http_server_port}/"],
                       capture_output=True, timeout=60, stdin=subprocess.DEVNULL, env=client_env())
    if ok:
        assert r.returncode == 0, r.stderr
        assert r.stdout == b"hello from the target\n"
    else:
        assert r.returncode != 0
        assert r.stdout == b""
    # Whatever happened, the access line tells it, and no password reaches the log.
    authed.wait_log_text("result=ok" if ok else "result=auth_failed")
    assert password not in "\n".join(authed.log())


@pytest.mark.parametrize("password, ok", [("correct horse:battery", True), ("wrong", False)])
def test_pysocks_with_users(authed, echo_server, password, ok):
    s = pysocks.socksocket(socket.AF_INET, socket.SOCK_STREAM)
    s.set_proxy(pysocks.SOCKS5, "127.0.0.1", authed.port, rdns=True, username="alice", password=password)
    s.settimeout(IO_TIMEOUT)
    try:
        if ok:
            s.connect(echo_server.addr)
            s.sendall(b"ping")
            assert socks.recv_exact(s, 4) == b"ping"
        else:
            # PySocks wraps the refusal in its general error.
            with pytest.raises(pysocks.ProxyError, match="SOCKS5 authentication failed"):
                s.connect(echo_server.addr)
    finally:
        s.close()


def test_wrong_password_gets_the_failure_reply_and_the_connection_closes(authed):
    with socks.connect(("127.0.0.1", authed.port)) as s:
        assert socks.greet(s, (socks.METHOD_USERPASS,)) == socks.METHOD_USERPASS
        assert socks.userpass(s, "alice", "nope") == 1
        assert socks.closed_without_reply(s)
    with socks.connect(("127.0.0.1", authed.port)) as s:
        # Without credentials the client is not served either.
        s.sendall(socks.greeting_bytes((socks.METHOD_NONE,)))
        assert socks.recv_exact(s, 2) == b"\x05\xff"


def client_env():
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


@pytest.fixture
def http_server_port(target_server):
    """A tiny HTTP server that answers every request with one fixed body."""
    def handler(conn):
        if not read_http_request(conn):
            return
        body = b"hello from the target\n"
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
    return target_server(handler).port


# --- listen addresses ---------------------------------------------------------

def test_listen_on_one_address_refuses_the_others(launch, echo_server):
    port = free_port()
    srv = launch(["--listen", f"127.0.0.2:{port}"], port, ready_host="127.0.0.2")
    s, reply = socks.open_tunnel(("127.0.0.2", port), *echo_server.addr)
    with s:
        assert reply.rep == socks.REP_SUCCESS
    with pytest.raises(ConnectionRefusedError):
        socks.connect(("127.0.0.1", port)).close()
    assert srv.proc.poll() is None


def test_several_listen_addresses_each_name_their_own_udp_socket(launch, udp_target):
    first, second = free_port(), free_port()
    launch(["--listen", f"127.0.0.1:{first}", "-l", f"[::1]:{second}"], first)
    target = udp_target()
    for proxy, family in ((("127.0.0.1", first), socket.AF_INET), (("::1", second), socket.AF_INET6)):
        ctl, reply = associate(proxy)
        with ctl:
            assert reply.rep == socks.REP_SUCCESS
            assert (reply.host, reply.port) == proxy
            with socket.socket(family, socket.SOCK_DGRAM) as u:
                u.settimeout(IO_TIMEOUT)
                u.sendto(socks.udp_header("127.0.0.1", target.port) + proxy[0].encode(), (reply.host, reply.port))
                _, _, _, payload = socks.parse_udp_datagram(u.recv(65535))
                assert payload == proxy[0].encode()


# --- access policy -------------------------------------------------------------

def test_allow_client_serves_the_listed_client_and_closes_the_others(launch, echo_server):
    port = free_port()
    srv = launch([str(port), "--allow-client", "127.0.0.2/32", "--log-level", "info"], port, ready_host="127.0.0.2")
    with socks.connect(("127.0.0.1", port)) as s:
        s.sendall(socks.greeting_bytes())
        assert socks.closed_without_reply(s)
    srv.wait_log_text("client not allowed")
    # Served from the allowed address, the other one still held open is no matter.
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(IO_TIMEOUT)
    with s:
        s.bind(("127.0.0.2", 0))
        s.connect(("127.0.0.1", port))
        assert socks.greet(s) == socks.METHOD_NONE
        reply = socks.request(s, socks.CMD_CONNECT, *echo_server.addr)
        assert reply.rep == socks.REP_SUCCESS
        s.sendall(b"hi")
        assert socks.recv_exact(s, 2) == b"hi"


REP_NOT_ALLOWED = 2


@pytest.mark.parametrize("host", ["localhost", "127.0.0.1", "::ffff:127.0.0.1"])
def test_deny_target_loopback_refuses_connect_with_reply_2(launch, echo_server, host):
    port = free_port()
    srv = launch([str(port), "--deny-target", "loopback", "--log-level", "info"], port)
    s, reply = socks.open_tunnel(("127.0.0.1", port), host, echo_server.port)
    s.close()
    assert reply.rep == REP_NOT_ALLOWED
    assert srv.wait_log_text("target denied")
    assert echo_server.peers == []


def test_deny_target_drops_a_udp_datagram_and_relays_the_allowed(launch, udp_target):
    port = free_port()
    denied, allowed = udp_target(), udp_target()
    srv = launch([str(port), "--deny-target", f"127.0.0.1:{denied.port}", "--log-level", "info"], port)
    ctl, reply = associate(("127.0.0.1", port))
    with ctl, udp_client() as u:
        relay = (reply.host, reply.port)
        u.sendto(socks.udp_header("127.0.0.1", denied.port) + b"to the denied", relay)
        srv.wait_log_text("dropped: target denied")
        u.sendto(socks.udp_header("localhost", allowed.port) + b"to the allowed", relay)
        _, _, _, payload = socks.parse_udp_datagram(u.recv(65535))
        assert payload == b"to the allowed"
    assert denied.received() == []


# --- outgoing and advertised addresses -------------------------------------------

def test_outbound_is_the_source_a_connect_target_sees(launch, echo_server):
    port = free_port()
    launch([str(port), "--outbound", "127.0.0.3"], port)
    s, reply = socks.open_tunnel(("127.0.0.1", port), *echo_server.addr)
    with s:
        assert reply.rep == socks.REP_SUCCESS
        assert reply.host == "127.0.0.3"
    assert echo_server.wait_peers(1)[0][0] == "127.0.0.3"


@pytest.mark.skipif(UNDER_WINE, reason="under Wine the datagrams do not leave from the bound address")
def test_outbound_is_the_source_a_udp_destination_sees(launch, udp_target):
    port = free_port()
    launch([str(port), "--outbound", "127.0.0.3"], port)
    target = udp_target()
    ctl, reply = associate(("127.0.0.1", port))
    with ctl, udp_client() as u:
        u.sendto(socks.udp_header("127.0.0.1", target.port) + b"from where?", (reply.host, reply.port))
        socks.parse_udp_datagram(u.recv(65535))
    assert target.received()[0][1][0] == "127.0.0.3"


def test_udp_advertise_is_what_the_reply_names(launch):
    port = free_port()
    launch([str(port), "--udp-advertise", "192.0.2.10"], port)
    ctl, reply = associate(("127.0.0.1", port))
    with ctl:
        assert reply.rep == socks.REP_SUCCESS
        assert (reply.host, reply.port) == ("192.0.2.10", port)


# --- configuration file ----------------------------------------------------------

def test_config_file_and_command_line_together(launch, tmp_path, echo_server):
    port = free_port()
    conf = tmp_path / "socks5-server.conf"
    conf.write_text(f'# from the file\nlisten = ["127.0.0.1:{port}"]\ndeny-target = ["loopback"]\n'
                    'log-level = "error"\nclient-network-prefix = 32,128\n')
    # The file's level is error; the command line's info wins, and the file's
    # rules still apply.
    srv = launch(["--config", str(conf), "--log-level", "info"], port)
    s, reply = socks.open_tunnel(("127.0.0.1", port), *echo_server.addr)
    s.close()
    assert reply.rep == REP_NOT_ALLOWED
    srv.wait_log_text("target denied")


# --- access log -----------------------------------------------------------------

def test_access_line_for_a_connect_counts_the_bytes_each_way(launch, target_server, users_file):
    def answer(conn):
        assert socks.recv_exact(conn, 5) == b"12345"
        conn.sendall(b"abcdefghij")
    target = target_server(answer)
    port = free_port()
    srv = launch([str(port), "--access-log", "--users", users_file("alice:s3cret\n")], port)
    s, reply = socks.open_tunnel(("127.0.0.1", port), "localhost", target.port, auth=("alice", "s3cret"))
    with s:
        s.sendall(b"12345")
        assert socks.recv_exact(s, 10) == b"abcdefghij"
        assert socks.recv_all(s) == b""
    line = srv.wait_log_text("command=connect")
    assert re.search(r'access client=127\.0\.0\.1:\d+ user="alice" command=connect '
                     rf'target="localhost:{target.port}" dialled=127\.0\.0\.1:{target.port} result=ok '
                     r'from-client=5 to-client=10 duration=\d+\.\d{3}s$', line), line
    assert "s3cret" not in "\n".join(srv.log())


def test_access_line_for_an_association_counts_the_payloads(launch, udp_target):
    target = udp_target(answer=lambda payload: payload * 2)
    port = free_port()
    srv = launch([str(port), "--access-log"], port)
    ctl, reply = associate(("127.0.0.1", port))
    with ctl, udp_client() as u:
        for payload in (b"one", b"four"):
            u.sendto(socks.udp_header("127.0.0.1", target.port) + payload, (reply.host, reply.port))
            _, _, _, answer = socks.parse_udp_datagram(u.recv(65535))
            assert answer == payload * 2
    line = srv.wait_log_text("command=udp-associate")
    assert re.search(rf'user=- command=udp-associate target="0\.0\.0\.0:0" dialled=127\.0\.0\.1:{port} '
                     r'result=ok from-client=7 to-client=14 ', line), line


def test_shipped_configuration_is_read(launch, echo_server):
    # The packaged file, with the listen address of the test in front.
    sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                          "socks5-server.conf")
    port = free_port()
    launch(["--config", sample, "--listen", f"127.0.0.1:{port}"], port)
    s, reply = socks.open_tunnel(("127.0.0.1", port), *echo_server.addr)
    with s:
        assert reply.rep == socks.REP_SUCCESS
