# shellcheck shell=bash
# Shared by the check scripts (sourced, not run): timed steps, failing with
# a reason, the processes a script started, ended when it exits, and the
# steps both checks take: installing missing packages, a local HTTP server,
# waiting for a program to listen, and the closing line.
# Set START=$(date +%s), and PY (the Python to run) and WORK (the check's
# temporary folder), before sourcing.

step() { echo; echo "== [$(( $(date +%s) - START ))s] $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

PIDS=()  # processes this script started and has not reaped yet
forget_pid() {
  local keep=() p
  for p in "${PIDS[@]}"; do
    [ "$p" = "$1" ] || keep+=("$p")
  done
  PIDS=("${keep[@]}")
}
# Ends the processes still listed: a polite signal, then at most 10 s each
# before a kill.
end_started() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    timeout 10 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -9 "$pid" 2>/dev/null || true
  done
}

# Installs those of the Debian packages named that are not installed.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    timeout 600 apt-get update -qq
    timeout 1200 apt-get install -y -qq -o DPkg::Lock::Timeout=300 "${missing[@]}" >/dev/null
  fi
}

# Polls FILE for a line matching the extended REGEX for up to SECONDS; prints
# the first match.
wait_for_line() {
  local file=$1 regex=$2 seconds=$3 line
  for _ in $(seq 1 $(( seconds * 10 ))); do
    line=$(grep -m1 -E "$regex" "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then
      echo "$line"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Serves $WORK/www, which holds payload.bin (3 MB of random bytes), over HTTP
# on 127.0.0.1; sets HTTP_PORT to its port.
start_http_server() {
  mkdir -p "$WORK/www"
  head -c 3000000 /dev/urandom > "$WORK/www/payload.bin"
  "$PY" -u -m http.server --bind 127.0.0.1 --directory "$WORK/www" 0 > "$WORK/http.log" 2>&1 &
  PIDS+=($!)
  # shellcheck disable=SC2034  # read by the script that sourced this file
  HTTP_PORT=$(wait_for_line "$WORK/http.log" 'port [0-9]+' 20 | sed -E 's/.*port ([0-9]+).*/\1/') ||
    fail "the HTTP server did not start"
}

# Waits up to SECONDS for 127.0.0.1:PORT to take a TCP connection, running
# the command ALIVE... before each try (it fails the check when what should
# listen has gone). Returns 1 when the time is up.
wait_listening() {  # PORT SECONDS ALIVE...
  local port=$1 seconds=$2
  shift 2
  for _ in $(seq 1 $(( seconds * 10 ))); do
    "$@"
    if timeout 5 "$PY" -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2)' \
         "$port" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# The end of a check's EXIT trap, after its own cleaning: removes $WORK,
# prints the outcome and exits with RC.
finish_check() {  # NAME RC
  rm -rf "$WORK"
  echo
  echo "== $1 check: $([ "$2" -eq 0 ] && echo PASSED || echo FAILED) after $(( $(date +%s) - START ))s"
  exit "$2"
}
