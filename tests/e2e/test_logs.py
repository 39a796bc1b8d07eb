"""Where log lines go: a log file that is reopened on SIGHUP, and the
priority prefixes the journal reads."""
import os
import signal
import stat
import subprocess
import time

import pytest

import socks
from conftest import IO_TIMEOUT, UNDER_WINE, free_port, server_command
from test_cli import program

pytestmark = pytest.mark.skipif(UNDER_WINE, reason="signals and the journal are POSIX matters")


def wait_file_text(path, text, timeout=IO_TIMEOUT):
    """The file's text once it contains `text` (polled, bounded)."""
    deadline = time.monotonic() + timeout
    while True:
        body = path.read_text() if path.exists() else ""
        if text in body:
            return body
        assert time.monotonic() < deadline, f"no {text!r} in {path}: {body!r}"
        time.sleep(0.02)


def probe(port):
    """A connection that leaves without a word: one failure line."""
    with socks.connect(("127.0.0.1", port)):
        pass


def test_log_file_is_created_private_and_reopened_after_a_rename(tmp_path):
    log = tmp_path / "server.log"
    port = free_port()
    old_mask = os.umask(0o022)
    try:
        proc = subprocess.Popen(server_command(port, ["--log-file", str(log), "--log-level", "info"]),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        os.umask(old_mask)
    try:
        probe_deadline = time.monotonic() + IO_TIMEOUT
        while True:
            try:
                probe(port)
                break
            except OSError:
                assert time.monotonic() < probe_deadline and proc.poll() is None
                time.sleep(0.05)
        wait_file_text(log, "result=protocol_error")
        assert stat.S_IMODE(log.stat().st_mode) == 0o640
        rotated = tmp_path / "server.log.1"
        log.rename(rotated)
        os.kill(proc.pid, signal.SIGHUP)
        # The reload's line is the first of the new file.
        body = wait_file_text(log, "SIGHUP: settings reloaded")
        assert "result=protocol_error" not in body
        assert stat.S_IMODE(log.stat().st_mode) == 0o640
        os.kill(proc.pid, signal.SIGTERM)
        assert proc.wait(timeout=IO_TIMEOUT) == 0
        wait_file_text(log, "stopped: 0 sessions cut")
        assert "SIGHUP" not in rotated.read_text()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=IO_TIMEOUT)


def test_lines_carry_their_priority_for_the_journal(tmp_path):
    """JOURNAL_STREAM names the device and inode of the server's standard
    error (here a file the test made), as the service manager sets it."""
    err_path = tmp_path / "stderr"
    port = free_port()
    with open(err_path, "wb") as err:
        st = os.fstat(err.fileno())
        env = dict(os.environ, JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
        proc = subprocess.Popen(server_command(port, ["--log-level", "debug", "--access-log"]), env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    try:
        deadline = time.monotonic() + IO_TIMEOUT
        while True:
            try:
                probe(port)
                break
            except OSError:
                assert time.monotonic() < deadline and proc.poll() is None
                time.sleep(0.05)
        # A trace line, then the session's access line.
        with socks.connect(("127.0.0.1", port)) as s:
            s.sendall(socks.greeting_bytes())
            socks.recv_exact(s, 2)
        body = wait_file_text(err_path, "Got NegotiationRequest")
        os.kill(proc.pid, signal.SIGTERM)
        assert proc.wait(timeout=IO_TIMEOUT) == 0
        body = wait_file_text(err_path, "stopped: 0 sessions cut")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=IO_TIMEOUT)
    lines = body.splitlines()
    assert lines and all(l[:3] in ("<3>", "<6>", "<7>") for l in lines), lines
    # (line text, its priority)
    for text, prefix in [(" serving on ", "<6>"), ("Got NegotiationRequest", "<7>"),
                         ("Sent NegotiationReply", "<7>"), ("access client=", "<6>"),
                         ("SIGTERM: stopping", "<6>"), ("stopped: 0 sessions cut", "<6>")]:
        found = [l for l in lines if text in l]
        assert found and all(l.startswith(prefix) for l in found), (text, found)
    # The journal stamps lines itself: none carries a date.
    assert not [l for l in lines if l[3:4].isdigit()], lines


def test_lines_carry_no_priority_when_standard_error_is_not_the_journal(start_server):
    server = start_server(["--access-log"])
    server.settle()
    assert not [l for l in server.log() if l.startswith("<")], server.log()


# At the default level the one line at start names the version, where it
# listens and how: an operator sees what runs without raising the level.
@pytest.mark.parametrize("args, users, mode", [
    ([], None, "authentication: none; udp-nat: symmetric"),
    (["--udp-nat", "full-cone", "--listen", "127.0.0.1:{extra}"], "alice:a\nbob:b\n",
     "authentication: username/password (2 users); udp-nat: full-cone"),
])
def test_start_line_names_version_addresses_and_mode(start_server, tmp_path, args, users, mode):
    extra = free_port()
    args = [a.format(extra=extra) for a in args]
    if users:
        path = tmp_path / "users"
        path.write_text(users)
        os.chmod(path, 0o600)
        args += ["--users", str(path)]
    server = start_server(args)
    version = subprocess.run(program() + ["--version"], capture_output=True, timeout=30).stdout.decode().strip()
    lines = [l for l in server.log() if " serving on " in l]
    assert len(lines) == 1, server.log()
    addrs = f":{server.port}" + (f", 127.0.0.1:{extra}" if "--listen" in args else "")
    assert lines[0].endswith(f"{version} serving on {addrs}; {mode}"), (lines[0], version)
