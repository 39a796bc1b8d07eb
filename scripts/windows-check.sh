#!/usr/bin/env bash
# The whole Windows check, on Debian 12 as root:
#   1. installs the MinGW-w64 cross compiler, Wine and the test clients (apt);
#   2. builds the Windows .exe files with the "mingw" preset (static, no DLLs);
#   3. makes a fresh Wine prefix in build/mingw/wineprefix;
#   4. runs the unit tests under Wine (CTest, Wine as the emulator);
#   5. runs the end-to-end tests against the .exe under Wine;
#   6. starts socks5-server.exe under Wine and drives it with real Linux
#      clients over loopback (curl, nc, PySocks TCP and UDP);
#   7. installs, starts, stops and removes a test service under Wine's
#      service control manager (scripts/windows-service-check.sh).
#
#   scripts/windows-check.sh
#
# Environment: SOCKS5_SKIP_INSTALL=1 skips step 1 (no root needed then);
# SOCKS5_CLEAN=1 removes build/mingw first.
# Every wait is bounded; only the Wine processes of this prefix are ended.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$ROOT/build/mingw
PY=/usr/bin/python3
export WINEPREFIX=$BUILD/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
WINE_RUN=$ROOT/scripts/wine-run.sh

START=$(date +%s)
step() { echo; echo "== [$(( $(date +%s) - START ))s] $*"; }

SERVER_PID=
FAILED_STEPS=()
cleanup() {
  local rc=$?
  if [ $rc -eq 0 ] && [ ${#FAILED_STEPS[@]} -gt 0 ]; then
    rc=1
  fi
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
  fi
  if command -v wineserver >/dev/null && [ -d "$WINEPREFIX" ]; then
    timeout 30 wineserver -k 2>/dev/null || true
    timeout 30 wineserver -w 2>/dev/null || true
  fi
  if [ -n "$SERVER_PID" ]; then
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  echo
  if [ ${#FAILED_STEPS[@]} -gt 0 ]; then
    printf '== failed: %s\n' "${FAILED_STEPS[@]}"
  fi
  echo "== windows check: $([ $rc -eq 0 ] && echo PASSED || echo FAILED) after $(( $(date +%s) - START ))s"
  exit $rc
}
trap cleanup EXIT

# 1. Packages -----------------------------------------------------------------
if [ "${SOCKS5_SKIP_INSTALL:-0}" != 1 ]; then
  step "installing the cross compiler, Wine and the test clients"
  export DEBIAN_FRONTEND=noninteractive
  timeout 600 apt-get update -q
  timeout 1200 apt-get install -y -q \
    cmake ninja-build libasio-dev libfmt-dev googletest \
    g++-mingw-w64-x86-64-posix mingw-w64 wine wine64 \
    curl netcat-openbsd python3 python3-pytest python3-pytest-timeout python3-socks
  # The rest of the test dependencies (Node.js and its SOCKS client package).
  timeout 1200 "$ROOT/scripts/deps.sh" test
  timeout 600 "$ROOT/scripts/client-deps.sh"
fi
x86_64-w64-mingw32-g++-posix --version | head -n 1
wine --version

# 2. Build --------------------------------------------------------------------
if [ "${SOCKS5_CLEAN:-0}" = 1 ]; then
  rm -rf "$BUILD"
fi
step "configuring and building with the mingw preset"
cd "$ROOT"
timeout 600 cmake --preset mingw
timeout 1800 cmake --build --preset mingw -j2
SERVER_EXE=$BUILD/socks5-server.exe
for exe in "$SERVER_EXE" "$BUILD"/tests/*.exe "$BUILD"/tests/e2e/*.exe; do
  [ -f "$exe" ] || continue
  # A static build imports only system DLLs.
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
  echo "$(basename "$exe"): imports $dlls"
  for dll in $dlls; do
    case "$dll" in
      kernel32.dll|msvcrt.dll|ws2_32.dll|mswsock.dll|advapi32.dll|user32.dll|iphlpapi.dll) ;;
      *) echo "unexpected DLL dependency $dll in $exe" >&2; exit 1 ;;
    esac
  done
done

# 3. Fresh Wine prefix ---------------------------------------------------------
step "creating a fresh Wine prefix in $WINEPREFIX"
timeout 60 wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"
timeout 300 wineboot -i >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
timeout 120 wineserver -w
# Keep one wineserver and Wine's own system processes (services.exe,
# explorer.exe, ...) running for the whole run: each program then starts in
# well under a second instead of several. They are started here with their
# standard streams on /dev/null: started by a test program instead, they would
# inherit its output pipe and hold it open, and CTest would wait on it.
timeout 10 wineserver -p || true
timeout 120 wineboot </dev/null >/dev/null 2>&1 || true

LOGS=$BUILD/windows-check
rm -rf "$LOGS"
mkdir -p "$LOGS"

# 4. Unit tests under Wine -----------------------------------------------------
step "unit tests under Wine"
# A test whose program Wine fails to start is run once more (see the e2e step).
timeout 1200 ctest --test-dir "$BUILD" -L unit -j2 --timeout 300 --output-on-failure --repeat until-pass:2 ||
  FAILED_STEPS+=("unit tests under Wine")

# 5. End-to-end tests against the .exe -----------------------------------------
# The e2e tests start the program through SOCKS5_SERVER_CMD (the port is
# appended) and the library test server through SOCKS5_TEST_SERVER; both are
# the Windows programs under Wine. The wrappers exec Wine, so the process the
# tests start and stop is the Windows program itself.
if compgen -G "$ROOT/tests/e2e/test_*.py" >/dev/null; then
  step "end-to-end tests against the .exe under Wine"
  TEST_SERVER_EXE=$(find "$BUILD" -name 'socks5-test-server.exe' -print -quit)
  if [ -n "$TEST_SERVER_EXE" ]; then
    printf '#!/bin/sh\nexec %q %q "$@"\n' "$WINE_RUN" "$TEST_SERVER_EXE" > "$LOGS/socks5-test-server"
    chmod +x "$LOGS/socks5-test-server"
    export SOCKS5_TEST_SERVER=$LOGS/socks5-test-server
  fi
  export SOCKS5_SERVER_CMD="$WINE_RUN $SERVER_EXE"
  export SOCKS5_UNDER_WINE=1
  export SOCKS5_STARTUP_TIMEOUT=${SOCKS5_STARTUP_TIMEOUT:-60}
  export SOCKS5_IO_TIMEOUT=${SOCKS5_IO_TIMEOUT:-30}
  # Wine now and then fails to start a program at all (exit status 1, not a
  # byte of output from it: seen once in CI, on a usage-error case that 40
  # starts of the same command here did not repeat). Tests that fail are run
  # once more on their own, and both runs stay in the output; a test that
  # fails again fails the check.
  E2E_CACHE=$LOGS/pytest-cache
  if ! timeout 1500 "$PY" -m pytest -q -o cache_dir="$E2E_CACHE" --timeout=300 "$ROOT/tests/e2e"; then
    step "end-to-end tests under Wine: running the failed ones again"
    timeout 900 "$PY" -m pytest -q -o cache_dir="$E2E_CACHE" --last-failed --last-failed-no-failures none \
      --timeout=300 "$ROOT/tests/e2e" || FAILED_STEPS+=("end-to-end tests under Wine")
  fi
else
  step "no end-to-end tests in tests/e2e yet: skipped"
fi

# 6. Real clients against the .exe ----------------------------------------------
step "starting socks5-server.exe under Wine"
PORT=$("$PY" - <<'EOF'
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
)
"$WINE_RUN" "$SERVER_EXE" "$PORT" >"$LOGS/server.out" 2>"$LOGS/server.err" </dev/null &
SERVER_PID=$!
ready=0
for _ in $(seq 1 300); do
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then
    echo "socks5-server.exe exited early; its output:" >&2
    cat "$LOGS/server.out" "$LOGS/server.err" >&2
    exit 1
  fi
  # Ready when it answers a method negotiation (05 01 00 -> 05 00).
  if [ "$(timeout 5 "$PY" -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2)
s.sendall(b"\x05\x01\x00")
print(s.recv(2).hex())' "$PORT" 2>/dev/null)" = "0500" ]; then
    ready=1
    break
  fi
  sleep 0.2
done
if [ $ready != 1 ]; then
  echo "socks5-server.exe did not answer on port $PORT" >&2
  exit 1
fi
echo "socks5-server.exe listens on port $PORT (pid $SERVER_PID)"

step "real clients against socks5-server.exe under Wine"
if ! timeout 600 "$ROOT/scripts/real-clients.sh" "$PORT"; then
  FAILED_STEPS+=("real clients against the .exe under Wine")
  echo "server log (last lines):" >&2
  tr -d '\r' < "$LOGS/server.err" | tail -n 40 >&2
fi
if ! kill -0 "$SERVER_PID" 2>/dev/null; then
  FAILED_STEPS+=("socks5-server.exe ended during the real-client checks")
fi

# 7. The Windows service glue under Wine's service control manager ------------
SERVICE_CHECK_EXE=$(find "$BUILD" -name 'service_check.exe' -print -quit)
if [ -n "$SERVICE_CHECK_EXE" ]; then
  step "the Windows service under Wine's service control manager"
  # Run in the prefix made fresh above: Wine's service manager keeps state in
  # a prefix between runs, and a second install in a reused prefix was seen
  # to fail.
  if ! timeout 600 "$ROOT/scripts/windows-service-check.sh" "$SERVICE_CHECK_EXE" "$LOGS/service"; then
    FAILED_STEPS+=("Windows service under Wine")
  fi
fi