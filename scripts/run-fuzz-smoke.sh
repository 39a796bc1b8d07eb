#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang, ASan+UBSan) and runs each
# one for a few seconds from its seed corpus in fuzz/corpus/<target>/.
#   scripts/run-fuzz-smoke.sh            5 seconds per target
#   FUZZ_SECONDS=60 scripts/run-fuzz-smoke.sh
# New inputs that libFuzzer finds go to build/fuzz/corpus/<target>/ (the
# seeds in the repository are not changed); a crashing input is saved as
# build/fuzz/artifacts/<target>-crash-* and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${FUZZ_SECONDS:-5}
TARGETS=(fuzz_greeting fuzz_userpass fuzz_request fuzz_datagram fuzz_parse_address fuzz_proxy_header
         fuzz_log_line)

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j2 --target "${TARGETS[@]}"

mkdir -p build/fuzz/artifacts
failed=()
for t in "${TARGETS[@]}"; do
  work=build/fuzz/corpus/$t
  mkdir -p "$work"
  echo "== $t (${SECONDS_PER_TARGET}s)"
  if ! timeout $((SECONDS_PER_TARGET + 120)) "build/fuzz/fuzz/$t" \
      -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$t-" \
      "$work" "fuzz/corpus/$t" >"build/fuzz/$t.log" 2>&1; then
    tail -n 40 "build/fuzz/$t.log"
    failed+=("$t")
    continue
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "build/fuzz/$t.log" || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz smoke: failing targets: ${failed[*]}"
  exit 1
fi
echo "fuzz smoke: all ${#TARGETS[@]} targets ran without a finding"
