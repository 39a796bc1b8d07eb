"""What the Python bench scripts share: a free port, exact reads, and the
wait for a server they started to listen. Every socket operation has a
timeout."""
import socket
import time

TIMEOUT = 10


def free_port():
    """A port free on IPv4 and IPv6 (the server listens on both)."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as t:
        t.bind(("::", 0))
        return t.getsockname()[1]


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise RuntimeError(f"connection ended after {len(buf)} of {n} bytes")
        buf += chunk
    return buf


def wait_listening(port, timeout=TIMEOUT):
    """Returns once 127.0.0.1:port takes a TCP connection (the probe closes
    at once); raises the last error when timeout passes first."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
