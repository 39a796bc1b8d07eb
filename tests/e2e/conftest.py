"""Shared fixtures for the end-to-end tests: they start the real program on a
free port and talk to it over loopback.

Environment:
  SOCKS5_SERVER      path of the program (socks5-server)
  SOCKS5_SERVER_CMD  optional command prefix that replaces it, e.g.
                     "wine /path/socks5-server.exe"; the port is appended
  SOCKS5_TEST_SERVER path of socks5-test-server, the library with settings
                     the program fixes (timeouts, credentials, Debug)
"""
import os
import shlex
import socket
import subprocess
import threading
import time

import pytest

STARTUP_TIMEOUT = float(os.environ.get("SOCKS5_STARTUP_TIMEOUT", "20"))
IO_TIMEOUT = float(os.environ.get("SOCKS5_IO_TIMEOUT", "10"))


def free_port():
    """A port free on TCP and UDP, on IPv4 and IPv6."""
    for _ in range(100):
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as t:
            t.bind(("::", 0))
            port = t.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as u:
                    u.bind(("::", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


def server_command(port, extra=()):
    cmd = os.environ.get("SOCKS5_SERVER_CMD")
    if cmd:
        return shlex.split(cmd) + [str(port), *extra]
    return [os.environ.get("SOCKS5_SERVER", "socks5-server"), str(port), *extra]


class ServerProcess:
    """A running server with its standard error collected line by line."""

    def __init__(self, argv, port):
        self.port = port
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        self._lines = []
        self._cv = threading.Condition()
        self._out = []
        threading.Thread(target=self._pump, args=(self.proc.stderr, self._lines), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True).start()

    def _pump(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self._cv:
                sink.append(raw.decode("utf-8", "replace").replace("\r", "").rstrip("\n"))
                self._cv.notify_all()

    def wait_ready(self, timeout=STARTUP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}: {self.log()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not start listening")

    def log(self):
        with self._cv:
            return list(self._lines)

    def wait_log(self, predicate, timeout=IO_TIMEOUT):
        """Waits until some log line satisfies predicate; returns that line."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self._lines:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no matching log line; log: {self._lines}")
                self._cv.wait(left)

    def wait_log_text(self, text, timeout=IO_TIMEOUT):
        return self.wait_log(lambda l: text in l, timeout)

    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


@pytest.fixture
def start_server():
    """Factory: start_server(extra_args=(), test_server=False) -> ServerProcess."""
    started = []

    def start(extra=(), test_server=False):
        port = free_port()
        if test_server:
            argv = [os.environ["SOCKS5_TEST_SERVER"], "--port", str(port), *extra]
        else:
            argv = server_command(port, extra)
        s = ServerProcess(argv, port)
        started.append(s)
        return s.wait_ready()

    yield start
    for s in started:
        s.stop()


@pytest.fixture
def server(start_server):
    """The program as users start it: PROGRAM PORT."""
    return start_server()
