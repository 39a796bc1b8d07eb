#!/usr/bin/env bash
# The Windows service glue under Wine's service control manager, with the
# Wine prefix in $WINEPREFIX (scripts/windows-check.sh runs it):
#   1. service_check.exe installs itself as a service, with arguments that
#      need quoting;
#   2. `wine sc start` starts it; it must report running, with its arguments
#      intact;
#   3. `wine sc stop` stops it; it must drain and end STOPPED with its exit
#      code (service-specific 3);
#   4. it is removed and gone;
#   5. Ctrl+Break through the console handler (informational: Wine may
#      deliver no console events to a program without a console).
#
#   scripts/windows-service-check.sh PATH/service_check.exe LOGDIR
#
# Every wait is bounded.
set -euo pipefail
EXE=$1
LOGDIR=$2
mkdir -p "$LOGDIR"
NAME=socks5check$$
LOG=$LOGDIR/service.log
rm -f "$LOG"
LOG_WIN=$(winepath -w "$LOG" 2>/dev/null)

w() { timeout 120 wine "$@" </dev/null 2>>"$LOGDIR/wine.err" | tr -d '\r'; }
fail() { echo "service check: $*" >&2; [ -f "$LOG" ] && sed 's/^/  log: /' "$LOG" >&2; exit 1; }
# Waits (at most 60 s) until the service's state line matches.
wait_state() {
  local want=$1 line=""
  for _ in $(seq 1 300); do
    line=$(w "$EXE" query "$NAME" || true)
    case "$line" in *"state=$want "*) echo "$line"; return 0 ;; esac
    sleep 0.2
  done
  echo "$line"
  return 1
}
wait_log() {
  for _ in $(seq 1 300); do
    grep -qF "$1" "$LOG" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

echo "installing $NAME"
w "$EXE" install "$NAME" "$LOG_WIN" "two words" 'say "hi"' 'C:\trailing\' || fail "install failed"
w "$EXE" query "$NAME" | sed 's/^/  /'

echo "starting it with wine sc start"
w sc start "$NAME" | sed 's/^/  sc: /' || true
wait_log "running" || fail "the service never reported running"
running=$(wait_state 4) || fail "not RUNNING: $running"
echo "  $running"
for arg in 'arg [two words]' 'arg [say "hi"]' 'arg [C:\trailing\]'; do
  grep -qF "$arg" "$LOG" || fail "argument lost in the service command line: $arg"
done
echo "  arguments arrived intact"

echo "stopping it with wine sc stop"
w sc stop "$NAME" | sed 's/^/  sc: /' || true
seen_pending=no
for _ in $(seq 1 300); do
  line=$(w "$EXE" query "$NAME" || true)
  case "$line" in
    *"state=3 "*) seen_pending=yes ;;
    *"state=1 "*) break ;;
  esac
  sleep 0.1
done
case "$line" in *"state=1 "*) ;; *) fail "not STOPPED: $line" ;; esac
echo "  $line (STOP_PENDING seen while draining: $seen_pending)"
case "$line" in *"win32=1066 specific=3"*) ;; *) fail "exit code not reported: $line" ;; esac
wait_log "exit 3" || fail "the service did not return its exit code"
grep -qF "stop requested 1 time(s)" "$LOG" || fail "stop not asked exactly once"
grep -qF "drained" "$LOG" || fail "no drain"

echo "removing it"
w "$EXE" remove "$NAME" || fail "remove failed"
if w "$EXE" query "$NAME" >/dev/null; then fail "still registered after remove"; fi
echo "  gone"

echo "console handler (Ctrl+Break to itself)"
if w "$EXE" console "$LOG_WIN"; then
  echo "  the stop callback ran"
else
  echo "  not shown under Wine: $(grep console: "$LOG" | tail -n 1)"
fi
echo "service check passed"
