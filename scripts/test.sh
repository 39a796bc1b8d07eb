#!/usr/bin/env bash
# Builds and runs every test: unit and end-to-end tests in a debug build, the
# same under AddressSanitizer+UBSan, the end-to-end tests under
# ThreadSanitizer, a short run of each fuzz target, the install and Debian
# package check, and the Windows build under Wine.
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   the debug build only, for the edit-test loop
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/deps.sh test
scripts/client-deps.sh

# A compile cache: sources built before (in another clone, or by an earlier
# run) are not compiled again. Paths are taken relative to the repository so
# that a clone elsewhere finds the same entries.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi

section() { printf '\n==== %s [%s] ====\n' "$*" "$(date +%T)"; }
build_and_test() {  # preset [ctest args...]
  local preset=$1; shift
  section "$preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j "$(nproc)"
  section "$preset: test"
  (cd "build/$preset" && ctest --output-on-failure --timeout 1500 "$@")
}

build_and_test debug
[ $quick = 1 ] && exit 0

ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 build_and_test asan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build_and_test tsan

if [ -x scripts/run-fuzz-smoke.sh ]; then
  section "fuzz smoke"
  scripts/run-fuzz-smoke.sh
fi
if [ "${SOCKS5_SKIP_PACKAGE:-0}" != 1 ]; then
  section "install and package"
  scripts/package-check.sh
  if [ "${SOCKS5_SKIP_CONTAINER:-0}" != 1 ]; then
    section "container image"
    scripts/container-check.sh
  fi
fi
if [ -x scripts/windows-check.sh ] && [ "${SOCKS5_SKIP_WINDOWS:-0}" != 1 ]; then
  section "windows (MinGW build under Wine)"
  scripts/windows-check.sh
fi
section "all tests passed"
