#!/bin/sh
# Runs a Windows program under Wine, as CTest's cross-compiling emulator and
# by hand:
#   scripts/wine-run.sh [--default-prefix DIR] PROGRAM.exe [ARGS...]
# Uses $WINEPREFIX when it is set, else DIR (the build tree's prefix). A prefix
# that does not exist yet is created first (wineboot), once, under a lock.
set -e
if [ "$1" = "--default-prefix" ]; then
  : "${WINEPREFIX:=$2}"
  shift 2
fi
if [ -n "$WINEPREFIX" ]; then
  export WINEPREFIX
fi
: "${WINEDEBUG:=-all}"
export WINEDEBUG
# No Mono or Gecko install prompts in a new prefix.
: "${WINEDLLOVERRIDES:=mscoree,mshtml=}"
export WINEDLLOVERRIDES

if [ -n "$WINEPREFIX" ] && [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock -w 300 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      timeout 300 wineboot -i >/dev/null 2>&1 || true
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
