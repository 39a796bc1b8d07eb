"""A private network namespace and a real HAProxy for the tests of servers
behind a load balancer.

The namespace is made with `ip netns add` and entered by the test's own
thread (setns), so every socket the test opens and every process it starts
from then on lives there: its loopback is the test's alone, fixed ports are
free, and 127.0.0.5 is "another host". Leaving deletes the namespace.
"""
import contextlib
import ctypes
import os
import shutil
import subprocess
import time
import urllib.request

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def unavailable():
    """Why the namespace and HAProxy cannot be had here, or None."""
    if os.name != "posix" or not hasattr(os, "geteuid"):
        return "network namespaces are Linux only"
    if os.environ.get("SOCKS5_UNDER_WINE") == "1":
        return "the Windows build has no network namespaces"
    if os.geteuid() != 0:
        return "making a network namespace needs root"
    for tool in ("ip", "haproxy", "curl"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    return None


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


@contextlib.contextmanager
def network_namespace():
    """Enters a new named network namespace with loopback up; gives its
    name. The calling thread returns to its own namespace afterwards and the
    namespace is deleted, even on failure."""
    name = f"socks5-lb-{os.getpid()}"
    subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=10)
    subprocess.run(["ip", "netns", "add", name], check=True, capture_output=True, timeout=10)
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        there = os.open(f"/run/netns/{name}", os.O_RDONLY)
        try:
            _setns(there)
        finally:
            os.close(there)
        try:
            subprocess.run(["ip", "link", "set", "lo", "up"], check=True, capture_output=True, timeout=10)
            yield name
        finally:
            _setns(home)
    finally:
        os.close(home)
        subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=10)


def set_sysctl(name, value):
    """Sets a sysctl of the namespace the caller is in."""
    path = "/proc/sys/" + name.replace(".", "/")
    with open(path, "w") as f:
        f.write(str(value))


class HAProxy:
    """HAProxy in TCP mode with `balance source` in front of `servers`
    ((name, "ip:port") pairs), sending PROXY protocol v2 headers from
    `source`, with health checks; a stats page on 127.0.0.1:8404."""

    STATS = "http://127.0.0.1:8404/stats;csv"

    def __init__(self, workdir, frontend, servers, source):
        self.config = os.path.join(workdir, "haproxy.cfg")
        lines = [
            "global",
            "  log stderr format raw local0 info",
            "defaults",
            "  mode tcp",
            "  log global",
            "  timeout connect 5s",
            "  timeout client 60s",
            "  timeout server 60s",
            "frontend socks",
            f"  bind {frontend}",
            "  default_backend proxies",
            "backend proxies",
            "  balance source",
            f"  source {source}",
        ]
        lines += [f"  server {name} {addr} send-proxy-v2 check inter 200ms" for name, addr in servers]
        lines += [
            "listen stats",
            "  mode http",
            "  bind 127.0.0.1:8404",
            "  stats enable",
            "  stats uri /stats",
        ]
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.names = [name for name, _ in servers]
        self.log_path = os.path.join(workdir, "haproxy.log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", self.config], stdout=self._log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def stats(self):
        """{server name: check status} from the stats page."""
        with urllib.request.urlopen(self.STATS, timeout=2) as r:
            rows = r.read().decode().splitlines()
        header = rows[0].lstrip("# ").split(",")
        out = {}
        for row in rows[1:]:
            cells = dict(zip(header, row.split(",")))
            if cells.get("pxname") == "proxies" and cells.get("svname") in self.names:
                out[cells["svname"]] = cells.get("check_status", "")
        return out

    def wait_checked(self, timeout=20):
        """Waits until every server passed a health check (L4OK)."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"haproxy exited with {self.proc.returncode}: {self.log()}")
            try:
                last = self.stats()
                if len(last) == len(self.names) and all(s.startswith("L4OK") for s in last.values()):
                    return last
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError(f"health checks did not pass: {last}; haproxy log: {self.log()}")

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self._log.close()
