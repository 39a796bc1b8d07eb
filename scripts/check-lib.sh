# Shared by the check scripts (sourced, not run): timed steps, failing with
# a reason, and the processes a script started, ended when it exits.
# Set START=$(date +%s) before sourcing.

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
