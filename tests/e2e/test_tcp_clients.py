"""Real SOCKS clients through the server: curl, OpenBSD netcat and PySocks,
over IPv4 and IPv6."""
import functools
import hashlib
import http.server
import os
import shutil
import subprocess
import threading

import pytest

import socks
from conftest import IO_TIMEOUT

BODY_SIZE = 8 * 1024 * 1024


@pytest.fixture(scope="module")
def http_target(tmp_path_factory):
    """A threaded HTTP server on 127.0.0.1 serving one 8 MB file."""
    root = tmp_path_factory.mktemp("www")
    body = os.urandom(BODY_SIZE)
    (root / "big.bin").write_bytes(body)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        timeout = IO_TIMEOUT  # every read and write on a connection is bounded

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(root)))
    httpd.daemon_threads = True
    t = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    t.start()
    yield httpd.server_address[1], hashlib.sha256(body).hexdigest()
    httpd.shutdown()
    httpd.server_close()
    t.join(timeout=5)


def client_env():
    """The environment without proxy settings, which would redirect the clients."""
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def need(tool):
    if not shutil.which(tool):
        pytest.skip(f"{tool} is not installed")


@pytest.mark.parametrize("proxy_host", ["127.0.0.1", "[::1]"])
@pytest.mark.parametrize("option, url_host", [
    ("--socks5", "127.0.0.1"),           # curl resolves, sends an IPv4 address
    ("--socks5-hostname", "localhost"),  # the server resolves the name
])
def test_curl_fetches_a_large_body(server, http_target, proxy_host, option, url_host):
    need("curl")
    port, digest = http_target
    r = subprocess.run(["curl", "--silent", "--show-error", "--fail", "--max-time", "60",
                        option, f"{proxy_host}:{server.port}", f"http://{url_host}:{port}/big.bin"],
                       capture_output=True, stdin=subprocess.DEVNULL, env=client_env(), timeout=90)
    assert r.returncode == 0, r.stderr
    assert len(r.stdout) == BODY_SIZE
    assert hashlib.sha256(r.stdout).hexdigest() == digest


@pytest.mark.parametrize("proxy", ["127.0.0.1:{}", "[::1]:{}"])
def test_netcat_through_the_proxy(server, echo_server, proxy):
    need("nc")
    data = os.urandom(256 * 1024)
    # -N: end the sending side when standard input ends; the echo server then
    # ends its own, and nc exits once that end has come back through the proxy.
    r = subprocess.run(["nc", "-N", "-w", "30", "-X", "5", "-x", proxy.format(server.port),
                        *map(str, echo_server.addr)],
                       input=data, capture_output=True, env=client_env(), timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == data


@pytest.mark.parametrize("proxy_host, target, rdns", [
    ("127.0.0.1", "127.0.0.1", False),
    ("127.0.0.1", "localhost", True),
    ("::1", "::1", False),
])
def test_pysocks_exchange(server, target_server, proxy_host, target, rdns):
    pysocks = socks.pysocks()
    t = target_server(host="::1" if target == "::1" else "127.0.0.1")
    family = socks.socket.AF_INET6 if ":" in target else socks.socket.AF_INET
    s = pysocks.socksocket(family, socks.socket.SOCK_STREAM)
    s.settimeout(IO_TIMEOUT)
    s.set_proxy(pysocks.SOCKS5, proxy_host, server.port, rdns=rdns)
    with s:
        s.connect((target, t.port))
        for size in (1, 1000, 100000):
            data = os.urandom(size)
            s.sendall(data)
            assert socks.recv_exact(s, size) == data
