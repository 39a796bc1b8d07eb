#!/usr/bin/env bash
# Builds the release configuration and runs the load generator against the
# server. Extra arguments go to socks5-loadgen (e.g. --quick, --json FILE,
# --bulk/--rate/--idle/--udp to pick measurements; --help lists them all).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build build/release -j2 --target socks5-server socks5-loadgen

exec build/release/bench/socks5-loadgen --server build/release/socks5-server "$@"
