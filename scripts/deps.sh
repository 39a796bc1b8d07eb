#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if missing.
# Usage: scripts/deps.sh [build|test]
set -euo pipefail
want=(build-essential cmake ninja-build g++ pkg-config libasio-dev libfmt-dev libcli11-dev libc-ares-dev libcrypt-dev libssl-dev)
if [ "${1:-build}" = test ]; then
  # prometheus: its promtool checks the metrics page in the tests.
  want+=(ccache googletest libgtest-dev clang libclang-rt-14-dev curl netcat-openbsd
         python3 python3-pytest python3-pytest-timeout python3-socks
         haproxy iproute2 whois stun-server prometheus)
  # Node.js and npm may come from elsewhere than Debian; only install when absent.
  command -v node >/dev/null 2>&1 || want+=(nodejs)
  command -v npm >/dev/null 2>&1 || want+=(npm)
fi
missing=()
for p in "${want[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq -o DPkg::Lock::Timeout=300 "${missing[@]}" >/dev/null
fi
