#!/usr/bin/env bash
# Instructions a server binary executes per CONNECT session, in user space,
# counted by callgrind: a figure that does not move with the machine's load,
# for comparing two builds of the session path on a shared machine.
#
#   bench/session_instructions.sh LOADGEN SERVER [SERVER...]
#
# LOADGEN is build/release/bench/socks5-loadgen. Each SERVER runs under
# callgrind twice, for 500 and for 2,500 sessions of one client; the
# difference over 2,000 leaves start-up and shutdown out. Needs valgrind.
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,10s/^# \{0,1\}//p' "$0" >&2; exit 2; }
LOADGEN=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Total instructions of SERVER over N sessions.
instructions() {
  local server=$1 n=$2 out=$work/callgrind.$2
  printf '#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file=%q %q "$@"\n' "$out" "$server" > "$work/wrap"
  chmod +x "$work/wrap"
  timeout 900 "$LOADGEN" --server "$work/wrap" --rate --rate-count "$n" --rate-clients 1 \
    --server-log "$work/server.log" > "$work/loadgen.out" 2>&1 ||
    { cat "$work/loadgen.out" >&2; return 1; }
  grep -q "no failures" "$work/loadgen.out" || { cat "$work/loadgen.out" >&2; return 1; }
  callgrind_annotate "$out" 2>/dev/null | sed -n 's/^ *\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' | tr -d ,
}

for server in "$@"; do
  few=$(instructions "$server" 500)
  many=$(instructions "$server" 2500)
  echo "$server: $(( (many - few) / 2000 )) instructions per session"
done
