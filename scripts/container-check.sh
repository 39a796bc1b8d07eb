#!/usr/bin/env bash
# The container check, on Debian 12 as root, after scripts/package-check.sh
# (it uses the .deb that check leaves in build/package):
#   1. installs podman and runc (apt);
#   2. builds the image from the .deb with scripts/container-build.sh, into
#      a podman store of its own under a temporary folder;
#   3. runs it as the README says, read-only, with no capability, on the
#      host's network (the simplest way for the test to reach a local HTTP
#      server on the host's loopback, and what UDP ASSOCIATE wants: the
#      reply names an address clients reach), configured by a mounted
#      configuration file, a mounted users file and the environment user;
#   4. checks that the program runs as the image's user, not root, and
#      fetches a file through it (CONNECT, the name resolved in the
#      container) as the file's user and as the environment's user, while a
#      client without a login is refused;
#   5. stops it with `podman stop` while a transfer is open (its target
#      holds back the second half until the drain has begun): the transfer
#      comes back whole, and the container exits with status 0.
#
#   scripts/container-check.sh
#
# The podman settings are its own (CONTAINERS_CONF, CONTAINERS_STORAGE_CONF)
# and fit a machine without systemd and with cgroups v1 or hybrid: the vfs
# store, cgroupfs, events in a file, runc (crun refuses hybrid cgroups), and
# open-file and process limits no higher than this shell's. Environment:
# SOCKS5_SKIP_INSTALL=1 skips step 1. Every step is bounded by `timeout`;
# only the processes and the container this script started are stopped.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PY=/usr/bin/python3
VERSION=$(sed -n 's/^project(socks5 VERSION \([0-9.]*\) .*/\1/p' "$ROOT/CMakeLists.txt")
DEB=$ROOT/build/package/socks5-server_${VERSION}_$(dpkg --print-architecture).deb
WORK=$(mktemp -d /tmp/socks5-container-check.XXXXXX)
NAME=socks5-check-$$
TAG=socks5-server:check-$$
IMAGE_UID=10001

START=$(date +%s)
# shellcheck source=check-lib.sh
. "$ROOT/scripts/check-lib.sh"
CONTAINER=0
cleanup() {
  local rc=$?
  end_started
  if [ $CONTAINER = 1 ]; then
    [ $rc = 0 ] || timeout 60 podman logs "$NAME" >&2 2>&1 || true
    timeout 120 podman rm --force --time 5 "$NAME" >/dev/null 2>&1 || true
  fi
  if [ -n "${CONTAINERS_STORAGE_CONF:-}" ]; then
    timeout 120 podman rmi --force "$TAG" socks5-server:latest >/dev/null 2>&1 || true
  fi
  finish_check container $rc
}
trap cleanup EXIT

[ "$(id -u)" = 0 ] || fail "run as root"
[ -f "$DEB" ] || fail "no $DEB: run scripts/package-check.sh first"

# 1. Packages --------------------------------------------------------------------
if [ "${SOCKS5_SKIP_INSTALL:-0}" != 1 ]; then
  step "installing podman"
  install_missing podman runc curl python3
fi

# 2. The image ----------------------------------------------------------------------
step "building the image from $(basename "$DEB")"
mkdir -p "$WORK/podman"
cat > "$WORK/podman/storage.conf" <<EOF
[storage]
driver = "vfs"
runroot = "$WORK/podman/run"
graphroot = "$WORK/podman/graph"
EOF
cat > "$WORK/podman/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$(ulimit -Hn):$(ulimit -Hn)", "nproc=4096:4096"]

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$WORK/podman/events.log"
tmp_dir = "$WORK/podman/tmp"
EOF
export CONTAINERS_CONF=$WORK/podman/containers.conf CONTAINERS_STORAGE_CONF=$WORK/podman/storage.conf
timeout 600 "$ROOT/scripts/container-build.sh" "$DEB" "$TAG"
echo "image size: $(podman image inspect --format '{{.Size}}' "$TAG") bytes"

# 3. Run it --------------------------------------------------------------------------
step "starting a local HTTP server"
start_http_server

PORT=$("$PY" -c '
import socket
with socket.socket() as t, socket.socket(type=socket.SOCK_DGRAM) as u:
    t.bind(("127.0.0.1", 0)); u.bind(("127.0.0.1", t.getsockname()[1])); print(t.getsockname()[1])')
step "running the image on 127.0.0.1:$PORT"
mkdir -p "$WORK/etc"
cat > "$WORK/etc/socks5-server.conf" <<EOF
listen = ["127.0.0.1:$PORT"]
access-log = true
EOF
printf 'alice:alice-password\n' > "$WORK/etc/users"
# Readable by the image's user through its group, by no one else.
chown "root:$IMAGE_UID" "$WORK/etc/users"
chmod 0640 "$WORK/etc/users"
CONTAINER=1
timeout 300 podman run --detach --name "$NAME" --network host --read-only --cap-drop all \
  --security-opt no-new-privileges --stop-timeout 60 \
  --env SOCKS5_USER=bob --env SOCKS5_PASSWORD=bob-password \
  --volume "$WORK/etc/socks5-server.conf:/etc/socks5-server/socks5-server.conf:ro" \
  --volume "$WORK/etc/users:/etc/socks5-server/users:ro" \
  "$TAG" --config /etc/socks5-server/socks5-server.conf --users /etc/socks5-server/users >/dev/null
container_running() {
  [ "$(podman inspect --format '{{.State.Running}}' "$NAME")" = true ] || fail "the container stopped"
}
wait_listening "$PORT" 30 container_running || fail "the container does not listen on 127.0.0.1:$PORT"
pid=$(podman inspect --format '{{.State.Pid}}' "$NAME")
uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
[ "$uid" = "$IMAGE_UID" ] || fail "the program runs as uid $uid, not $IMAGE_UID"
logs=$(timeout 60 podman logs "$NAME" 2>&1)
if grep -q 'readable by other users' <<< "$logs"; then
  fail "the program warns about a users file shared with its group only: $logs"
fi
echo "the program runs as uid $uid"

# 4. CONNECT ---------------------------------------------------------------------------
# Fetches the test file through the container as NAME (password
# NAME-password); "localhost" is resolved by the program in the container.
fetch_as() {
  local out=$WORK/fetched-$1
  rm -f "$out"
  timeout 60 curl -sS --max-time 30 --proxy "socks5h://$1:$1-password@127.0.0.1:$PORT" \
    -o "$out" "http://localhost:$HTTP_PORT/payload.bin"
}
step "CONNECT through the container"
fetch_as alice || fail "alice (from the mounted users file) is not served"
cmp "$WORK/fetched-alice" "$WORK/www/payload.bin" || fail "the file fetched as alice differs"
fetch_as bob || fail "bob (from the environment) is not served"
cmp "$WORK/fetched-bob" "$WORK/www/payload.bin" || fail "the file fetched as bob differs"
echo "alice and bob: $(stat -c %s "$WORK/fetched-bob") bytes each, identical"
rc=0
timeout 60 curl -sS --max-time 30 --socks5-hostname "127.0.0.1:$PORT" -o /dev/null \
  "http://localhost:$HTTP_PORT/payload.bin" 2>/dev/null || rc=$?
# 97: the SOCKS5 server accepted no method the client offered.
[ $rc = 97 ] || fail "a client without a login is not refused by the server (curl status $rc)"
echo "a client without a login: refused"
logs=$(timeout 60 podman logs "$NAME" 2>&1)
grep -q 'access .*user="alice".*result=ok' <<< "$logs" || fail "no access line for alice: $logs"

# 5. Stop: the drain -----------------------------------------------------------------------
step "podman stop during a transfer"
# A target that sends the first half of the file at once and the rest only
# once $WORK/release exists, so the session is surely open at the stop.
"$PY" -u - "$WORK/www/payload.bin" "$WORK/release" > "$WORK/held.log" 2>&1 <<'EOF_TARGET' &
import os, socket, sys, time
data = open(sys.argv[1], "rb").read()
with socket.socket() as server:
    server.bind(("127.0.0.1", 0))
    server.listen()
    print("port", server.getsockname()[1])
    conn, _ = server.accept()
    with conn:
        conn.settimeout(60)
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                sys.exit("the request ended early")
            request += chunk
        half = len(data) // 2
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data) + data[:half])
        deadline = time.monotonic() + 60
        while not os.path.exists(sys.argv[2]):
            if time.monotonic() > deadline:
                sys.exit("never released")
            time.sleep(0.05)
        conn.sendall(data[half:])
EOF_TARGET
PIDS+=($!)
HELD_PORT=
for _ in $(seq 1 200); do
  HELD_PORT=$(sed -n 's/^port \([0-9][0-9]*\)$/\1/p' "$WORK/held.log" 2>/dev/null || true)
  [ -n "$HELD_PORT" ] && break
  sleep 0.1
done
[ -n "$HELD_PORT" ] || fail "the held target did not start: $(cat "$WORK/held.log")"
timeout 120 curl -sS --max-time 100 --proxy "socks5h://bob:bob-password@127.0.0.1:$PORT" \
  -o "$WORK/fetched-held" "http://localhost:$HELD_PORT/" &
CURL_PID=$!
PIDS+=($CURL_PID)
# Most of the first half (curl writes in blocks, so not always all of it).
some=$(( $(stat -c %s "$WORK/www/payload.bin") / 4 ))
for _ in $(seq 1 300); do
  [ "$(stat -c %s "$WORK/fetched-held" 2>/dev/null || echo 0)" -ge "$some" ] && break
  sleep 0.1
done
[ "$(stat -c %s "$WORK/fetched-held" 2>/dev/null || echo 0)" -ge "$some" ] || fail "the first half never arrived"
timeout 120 podman stop "$NAME" > "$WORK/stop.log" 2>&1 &
STOP_PID=$!
PIDS+=($STOP_PID)
# The drain has begun with the transfer open; then the target sends the rest.
drained=0
for _ in $(seq 1 300); do
  logs=$(timeout 30 podman logs "$NAME" 2>&1 || true)
  if grep -Eq 'SIGTERM: stopping; 1 session' <<< "$logs"; then
    drained=1
    break
  fi
  sleep 0.1
done
[ $drained = 1 ] || fail "no drain with the transfer open: $(podman logs "$NAME" 2>&1)"
touch "$WORK/release"
rc=0
wait "$STOP_PID" || rc=$?
forget_pid "$STOP_PID"
[ $rc = 0 ] || fail "podman stop failed (status $rc): $(cat "$WORK/stop.log")"
rc=0
wait "$CURL_PID" || rc=$?
forget_pid "$CURL_PID"
[ $rc = 0 ] || fail "the transfer open at the stop failed (curl status $rc)"
cmp "$WORK/fetched-held" "$WORK/www/payload.bin" || fail "the transfer open at the stop came back cut"
logs=$(timeout 60 podman logs "$NAME" 2>&1)
status=$(podman inspect --format '{{.State.ExitCode}}' "$NAME")
[ "$status" = 0 ] || fail "the container exited with status $status: $logs"
grep -E 'SIGTERM|stopped' <<< "$logs"
echo "podman stop: the open transfer finished whole, the container exited with status 0"
