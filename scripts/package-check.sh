#!/usr/bin/env bash
# The install and package check, on Debian 12 as root:
#   1. installs what it needs (apt): the build tools, lintian, systemd (for
#      systemd-analyze; no running systemd is needed), pkg-config, dpkg-dev,
#      man-db, curl, python3;
#   2. builds the release program and library in build/package with Debian's
#      hardening flags and the prefix /usr;
#   3. installs the tree into a staging folder (DESTDIR) and checks its files;
#   4. builds examples/ against the staged tree twice, through
#      find_package(socks5) and through pkg-config, and runs each once: a real
#      CONNECT with curl to a local HTTP server, then Ctrl+C, exit 0;
#   5. makes socks5-server_VERSION_amd64.deb with CPack and checks it with
#      lintian (no errors);
#   6. unpacks it (dpkg-deb -x) and runs the packaged program: a real CONNECT;
#   7. installs the .deb, checks that the unit is installed but not enabled,
#      that `systemd-analyze verify` is clean and that the unit's exposure
#      (`systemd-analyze security`) stays at or below MAX_EXPOSURE, that the
#      service's system user exists and the users file is root's, readable
#      by that user's group only; then runs the installed program as the
#      unit does, as that user, and checks that a reload (SIGHUP) after an
#      edit of the users file lets a new user in and keeps a removed one
#      out; then purges the package again;
#   8. checks the man page (no groff warnings; the option reader on a sample).
#
#   scripts/package-check.sh
#
# Environment: SOCKS5_SKIP_INSTALL=1 skips step 1; SOCKS5_CLEAN=1 removes
# build/package first. Every step is bounded by `timeout`; only the processes
# this script started are stopped.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$ROOT/build/package
PY=/usr/bin/python3
WORK=$(mktemp -d /tmp/socks5-package-check.XXXXXX)
STAGE=$WORK/stage
VERSION=$(sed -n 's/^project(socks5 VERSION \([0-9.]*\) .*/\1/p' "$ROOT/CMakeLists.txt")
ARCH=$(dpkg --print-architecture)
DEB=$BUILD/socks5-server_${VERSION}_${ARCH}.deb
# The `systemd-analyze security` exposure the unit must not exceed (measured:
# 1.1; what remains is the network access a proxy exists for, AF_UNIX for the
# readiness notification, the host's root directory, the
# real-time clock device that ProtectClock= leaves readable, and a umask that
# lets the service's group read a log file).
MAX_EXPOSURE=1.1

START=$(date +%s)
# shellcheck source=check-lib.sh
. "$ROOT/scripts/check-lib.sh"
INSTALLED_DEB=0
cleanup() {
  local rc=$?
  end_started
  if [ $INSTALLED_DEB = 1 ] && dpkg -s socks5-server >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive timeout 300 apt-get purge -y -q -o DPkg::Lock::Timeout=120 socks5-server >/dev/null 2>&1 || true
  fi
  finish_check package $rc
}
trap cleanup EXIT

cd "$ROOT"
[ -n "$VERSION" ] || fail "no project(socks5 VERSION ...) in CMakeLists.txt"
[ "$(id -u)" = 0 ] || fail "run as root: the check installs and purges the package"

# A free port on TCP and UDP, every address.
free_port() {
  "$PY" - <<'EOF'
import socket
for _ in range(100):
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as t:
        t.bind(("::", 0))
        port = t.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as u:
                u.bind(("::", port))
        except OSError:
            continue
        print(port)
        break
EOF
}

# Fetches the test file from the local HTTP server through the SOCKS5 proxy on
# PORT, with the name resolved by the proxy, and compares it byte for byte.
connect_through() {
  local port=$1 out=$WORK/fetched
  rm -f "$out"
  timeout 60 curl -sS --max-time 30 --socks5-hostname "127.0.0.1:$port" \
    -o "$out" "http://127.0.0.1:$HTTP_PORT/payload.bin" || fail "curl through the proxy on port $port"
  cmp "$out" "$WORK/www/payload.bin" || fail "the file fetched through port $port differs"
  echo "CONNECT through port $port: $(stat -c %s "$out") bytes, identical"
}

# 1. Packages -------------------------------------------------------------------
if [ "${SOCKS5_SKIP_INSTALL:-0}" != 1 ]; then
  step "installing the build tools and the package checkers"
  timeout 1200 "$ROOT/scripts/deps.sh" build
  install_missing lintian systemd pkg-config dpkg-dev man-db curl python3 file
fi

# 2. Build ------------------------------------------------------------------------
step "building the release program and library ($VERSION) in build/package"
[ "${SOCKS5_CLEAN:-0}" = 1 ] && rm -rf "$BUILD"
# Debian's compiler and linker flags, with every hardening feature; without
# -g, since the package ships the program stripped and no debug symbols.
CXXFLAGS=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS | sed 's/\(^\| \)-g\( \|$\)/ /')
CPPFLAGS=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)
LDFLAGS=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)
timeout 300 cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DSOCKS5_BUILD_TESTS=OFF -DSOCKS5_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >/dev/null
timeout 1200 nice -n 10 cmake --build "$BUILD" -j2

# 3. Install into a staging tree -------------------------------------------------
step "installing into $STAGE"
DESTDIR=$STAGE timeout 120 cmake --install "$BUILD" >/dev/null
(cd "$STAGE" && find . -type f | sort)
LIBDIR=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for f in usr/sbin/socks5-server "$LIBDIR/libsocks5.a" usr/include/socks5/server.hpp usr/include/socks5/version.hpp \
         "$LIBDIR/cmake/socks5/socks5Config.cmake" "$LIBDIR/cmake/socks5/socks5ConfigVersion.cmake" \
         "$LIBDIR/pkgconfig/socks5.pc" usr/share/man/man8/socks5-server.8.gz \
         lib/systemd/system/socks5-server.service usr/lib/sysusers.d/socks5-server.conf \
         etc/socks5-server/socks5-server.conf etc/socks5-server/users \
         usr/share/doc/socks5-server/copyright usr/share/doc/socks5-server/deploy.md \
         usr/share/doc/socks5-server/examples/socks5-server.conf \
         usr/share/doc/socks5-server/examples/users; do
  [ -f "$STAGE/$f" ] || fail "not installed: /$f"
done
[ "$(stat -c %a "$STAGE/etc/socks5-server/users")" = 600 ] || fail "the users file is not readable by root only"
grep -qx "#define SOCKS5_VERSION \"$VERSION\"" "$STAGE/usr/include/socks5/version.hpp" ||
  fail "version.hpp does not carry $VERSION"

# 4. The example against the staged tree -------------------------------------------
step "starting a local HTTP server"
start_http_server
echo "HTTP server on 127.0.0.1:$HTTP_PORT"

# Runs an example program once: serve on a port the system picks, one CONNECT,
# then Ctrl+C; it must say "stopped" and exit 0.
run_example() {
  local exe=$1 name=$2 log=$WORK/$2.log pid port rc
  # 120 s is the program's own backstop; SIGINT stops it long before.
  "$exe" 0 120 > "$log" 2>&1 &
  pid=$!
  PIDS+=($pid)
  port=$(wait_for_line "$log" 'listening on port [0-9]+' 30 | awk '{print $NF}') ||
    { cat "$log" >&2; fail "$name did not start listening"; }
  grep -q "^socks5 $VERSION " "$log" || fail "$name does not report version $VERSION"
  connect_through "$port"
  kill -INT "$pid"
  rc=0
  timeout 30 tail --pid="$pid" -f /dev/null || fail "$name did not stop after SIGINT"
  wait "$pid" || rc=$?
  forget_pid "$pid"
  [ $rc = 0 ] || { cat "$log" >&2; fail "$name exited with status $rc after SIGINT"; }
  grep -qx stopped "$log" || fail "$name did not report a clean stop"
  echo "$name: served, stopped on SIGINT with status 0"
}

step "building the example with find_package(socks5)"
timeout 300 cmake -S "$ROOT/examples" -B "$WORK/example-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$STAGE/usr" >/dev/null
timeout 600 nice -n 10 cmake --build "$WORK/example-cmake"
run_example "$WORK/example-cmake/embedded-server" "example (find_package)"

step "building the example with pkg-config"
export PKG_CONFIG_PATH=$STAGE/$LIBDIR/pkgconfig PKG_CONFIG_SYSROOT_DIR=$STAGE
[ "$(pkg-config --modversion socks5)" = "$VERSION" ] || fail "socks5.pc does not carry $VERSION"
echo "g++ -std=c++20 -O2 examples/embedded_server.cpp $(pkg-config --cflags --libs socks5)"
# shellcheck disable=SC2046
timeout 600 nice -n 10 g++ -std=c++20 -O2 -o "$WORK/example-pc" "$ROOT/examples/embedded_server.cpp" \
  $(pkg-config --cflags --libs socks5)
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
run_example "$WORK/example-pc" "example (pkg-config)"

# 5. The Debian package -------------------------------------------------------------
step "making the Debian package"
rm -f "$BUILD"/*.deb
(cd "$BUILD" && timeout 300 cpack -G DEB >/dev/null)
[ -f "$DEB" ] || fail "no $(basename "$DEB") (found: $(cd "$BUILD" && ls -- *.deb 2>/dev/null))"
dpkg-deb --info "$DEB"
dpkg-deb --contents "$DEB"
[ "$(dpkg-deb --field "$DEB" Version)" = "$VERSION" ] || fail "the package's version is not $VERSION"
# The package ships what the staging tree holds of the documentation, the
# deployment guide the README points at included.
contents=$(dpkg-deb --contents "$DEB")
for f in README.md deploy.md copyright; do
  grep -Eq "\./usr/share/doc/socks5-server/$f(\.gz)?\$" <<< "$contents" ||
    fail "the package does not ship /usr/share/doc/socks5-server/$f"
done

step "lintian"
# Errors fail the check; warnings, notes and overrides are shown.
rc=0
timeout 600 lintian --display-info --display-experimental --pedantic --show-overrides --fail-on error \
  "$DEB" > "$WORK/lintian.txt" 2>&1 || rc=$?
grep -v '^running with root privileges' "$WORK/lintian.txt" || echo "(no tags)"
[ $rc = 0 ] || fail "lintian reports errors (status $rc)"

# 6. The packaged program, unpacked ----------------------------------------------------
step "running the unpacked program"
dpkg-deb -x "$DEB" "$WORK/unpacked"
PORT=$(free_port)
"$WORK/unpacked/usr/sbin/socks5-server" "$PORT" > "$WORK/server.out" 2> "$WORK/server.err" &
SERVER_PID=$!
PIDS+=($SERVER_PID)
ready=0
for _ in $(seq 1 100); do
  kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/server.out" "$WORK/server.err" >&2; fail "the program exited"; }
  # Ready when it answers a method negotiation (05 01 00 -> 05 00).
  if [ "$(timeout 5 "$PY" -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2)
s.sendall(b"\x05\x01\x00")
print(s.recv(2).hex())' "$PORT" 2>/dev/null)" = 0500 ]; then
    ready=1
    break
  fi
  sleep 0.1
done
[ $ready = 1 ] || fail "the packaged program does not answer on port $PORT"
connect_through "$PORT"
got=$("$WORK/unpacked/usr/sbin/socks5-server" --version) || fail "--version exited with status $?"
[ "$got" = "socks5-server $VERSION" ] || fail "--version prints \"$got\", not \"socks5-server $VERSION\""
echo "--version: $got"

# 7. Installed: the unit ----------------------------------------------------------------
step "installing the package; the unit"
if dpkg -s socks5-server >/dev/null 2>&1; then
  fail "socks5-server is already installed here; remove it first (the check installs and purges it)"
fi
INSTALLED_DEB=1
DEBIAN_FRONTEND=noninteractive timeout 300 apt-get install -y -q -o DPkg::Lock::Timeout=300 "$DEB" >/dev/null
enabled=$(systemctl is-enabled socks5-server.service 2>&1 || true)
[ "$enabled" = disabled ] || fail "the unit should be installed and not enabled; systemctl says: $enabled"
verify=$(timeout 120 systemd-analyze verify socks5-server.service 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify is not clean: $verify"
echo "systemd-analyze verify socks5-server.service: clean; unit $enabled"
UNIT=/lib/systemd/system/socks5-server.service
security=$(timeout 120 systemd-analyze security --offline=yes "$UNIT" 2>&1) || true
exposure=$(sed -n 's/.*Overall exposure level for socks5-server.service: \([0-9][0-9.]*\).*/\1/p' <<< "$security")
[ -n "$exposure" ] || fail "no exposure level in systemd-analyze security's output: $security"
grep '✗' <<< "$security" || true
awk -v got="$exposure" -v max="$MAX_EXPOSURE" 'BEGIN { exit !(got <= max) }' ||
  fail "the unit's exposure is $exposure, above $MAX_EXPOSURE"
echo "systemd-analyze security: exposure $exposure (at most $MAX_EXPOSURE)"

step "the installed service's user reads the users file; reload adds and removes users"
# The account and the group the unit names, as the package made them.
unit_value() { sed -n "s/^$1=//p" "$UNIT" | tail -n 1; }
SERVICE_USER=$(unit_value User)
SERVICE_GROUP=$(unit_value Group)
[ -n "$SERVICE_USER" ] && [ -n "$SERVICE_GROUP" ] || fail "the unit names no User= and Group="
getent passwd "$SERVICE_USER" >/dev/null || fail "the package made no user $SERVICE_USER"
getent group "$SERVICE_GROUP" >/dev/null || fail "the package made no group $SERVICE_GROUP"
[ "$(getent passwd "$SERVICE_USER" | cut -d: -f3)" -lt 1000 ] || fail "$SERVICE_USER is not a system user"
USERS=/etc/socks5-server/users
# The file keeps its owner, group and mode through the edits below, made in
# place (> and >>) and by sed -i, which copies them to the file it writes.
check_users_file() {
  local got
  got=$(stat -c '%U:%G %a' "$USERS")
  [ "$got" = "root:$SERVICE_GROUP 640" ] || fail "$USERS is $got, not root:$SERVICE_GROUP 640 ($1)"
}
check_users_file "as installed"
dpkg-statoverride --list "$USERS" || fail "no stat override keeps $USERS's group across upgrades"
if setpriv --reuid=nobody --regid=nogroup --clear-groups cat "$USERS" >/dev/null 2>&1; then
  fail "an unrelated user can read $USERS"
fi
# The unit's own command, with the address moved to a free loopback port.
exec_start=$(unit_value ExecStart)
[[ "$exec_start" == *"--users $USERS"* ]] || fail "the unit does not pass --users $USERS: $exec_start"
read -r -a service_cmd <<< "$exec_start"
printf 'alice:alice-password\n' > "$USERS"
check_users_file "after writing alice"
PORT=$(free_port)
setpriv --reuid="$SERVICE_USER" --regid="$SERVICE_GROUP" --init-groups \
  "${service_cmd[@]}" --listen "127.0.0.1:$PORT" > "$WORK/service.out" 2> "$WORK/service.err" &
SERVICE_PID=$!
PIDS+=($SERVICE_PID)

# Fetches the test file through the service as NAME (password NAME-password)
# and checks the outcome: served, or refused by the login (curl status 97:
# the SOCKS5 server rejected the user) with the service still running.
expect_user() {  # NAME served|refused
  local rc=0
  rm -f "$WORK/fetched"
  timeout 60 curl -sS --max-time 30 --proxy "socks5h://$1:$1-password@127.0.0.1:$PORT" \
    -o "$WORK/fetched" "http://127.0.0.1:$HTTP_PORT/payload.bin" 2>> "$WORK/curl.err" || rc=$?
  if [ $rc = 0 ]; then
    cmp -s "$WORK/fetched" "$WORK/www/payload.bin" || fail "the file fetched as $1 differs"
  fi
  case $2 in
    served) [ "$rc" = 0 ] || fail "$1 is refused (curl status $rc): $(tail -n 3 "$WORK/service.err")" ;;
    refused)
      [ "$rc" != 0 ] || fail "$1 is still served"
      [ "$rc" = 97 ] || fail "$1 failed otherwise than by a refused login (curl status $rc): $(tail -n 1 "$WORK/curl.err")"
      kill -0 "$SERVICE_PID" 2>/dev/null || fail "the service exited: $(cat "$WORK/service.err")" ;;
  esac
  echo "  $1: $2"
}
# Sends SIGHUP and waits for the reload's line (the Nth in the log).
reload_service() {
  kill -HUP "$SERVICE_PID"
  for _ in $(seq 1 100); do
    grep -q 'reload failed' "$WORK/service.err" && fail "the reload failed: $(cat "$WORK/service.err")"
    [ "$(grep -c 'reloaded' "$WORK/service.err")" -ge "$1" ] && return 0
    sleep 0.1
  done
  fail "no reload line after SIGHUP: $(cat "$WORK/service.err")"
}
service_running() {
  kill -0 "$SERVICE_PID" 2>/dev/null || fail "the service exited: $(cat "$WORK/service.err")"
}
wait_listening "$PORT" 10 service_running ||
  fail "the service does not listen on port $PORT: $(cat "$WORK/service.err")"
grep -q 'readable by other users' "$WORK/service.err" &&
  fail "the service warns about the users file as the package shares it: $(cat "$WORK/service.err")"
echo "as installed, run as $SERVICE_USER:"
expect_user alice served
expect_user bob refused
printf 'bob:bob-password\n' >> "$USERS"
check_users_file "after adding bob"
reload_service 1
echo "bob added, SIGHUP:"
expect_user bob served
expect_user alice served
sed -i '/^alice:/d' "$USERS"
check_users_file "after removing alice with sed -i"
reload_service 2
echo "alice removed, SIGHUP:"
expect_user alice refused
expect_user bob served
kill -TERM "$SERVICE_PID"
rc=0
timeout 60 tail --pid="$SERVICE_PID" -f /dev/null || fail "the service did not stop after SIGTERM"
wait "$SERVICE_PID" || rc=$?
forget_pid "$SERVICE_PID"
[ $rc = 0 ] || fail "the service exited with status $rc after SIGTERM: $(cat "$WORK/service.err")"
echo "stopped on SIGTERM with status 0"

DEBIAN_FRONTEND=noninteractive timeout 300 apt-get purge -y -q -o DPkg::Lock::Timeout=300 socks5-server >/dev/null
INSTALLED_DEB=0
for f in /usr/sbin/socks5-server /lib/systemd/system/socks5-server.service /usr/lib/sysusers.d/socks5-server.conf \
         /etc/socks5-server; do
  [ ! -e "$f" ] || fail "$f is left after purge"
done
[ -z "$(dpkg-statoverride --list "$USERS")" ] || fail "the stat override of $USERS is left after purge"
echo "purged: nothing left"

# 8. The man page ----------------------------------------------------------------------
step "man page"
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 timeout 60 man --warnings -E UTF-8 -l -Tutf8 -Z \
             "$ROOT/docs/socks5-server.8" 2>&1 >/dev/null) || fail "man could not format the page"
[ -z "$warnings" ] || fail "groff warnings: $warnings"
# The option reader, on a sample OPTIONS section.
cat > "$WORK/sample.8" <<'EOF'
.TH SAMPLE 8
.SH OPTIONS
.TP
.B \-l, \-\-listen \fIADDR\fR
Where to listen.
.TP
.B \-\-users \fIFILE\fR
Who may log in.
.SH EXAMPLES
.TP
.B \-\-not\-an\-option
EOF
[ "$("$ROOT/scripts/man-options.sh" "$WORK/sample.8" | tr '\n' ' ')" = "-l --listen --users " ] ||
  fail "scripts/man-options.sh misreads an OPTIONS section"
echo "options in the man page: $("$ROOT/scripts/man-options.sh" | tr '\n' ' ')"
